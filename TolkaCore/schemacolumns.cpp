/*
 * Reads a table's column names through the connection and turns a database failure into a
 * TolkaError.
 */
#include "schemacolumns.h"

namespace velto::SchemaColumns {

Result<QSet<QString>, TolkaError> of(db::Connection& connection, const QString& table)
{
    auto names = connection.columnNames(table);
    if (!names)
        return fail(TolkaError::database(names.error()));
    return std::move(names).value();
}

} // namespace velto::SchemaColumns
