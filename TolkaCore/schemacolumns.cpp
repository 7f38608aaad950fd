#include "schemacolumns.h"

namespace velto::SchemaColumns {

Result<QSet<QString>, TolkaError> of(db::Connection& connection, const QString& table)
{
    auto statement = connection.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"));
    if (!statement)
        return fail(TolkaError::database(statement.error()));
    if (auto bound = statement->bind(1, table); !bound)
        return fail(TolkaError::database(bound.error()));
    QSet<QString> names;
    while (true) {
        auto step = statement->step();
        if (!step)
            return fail(TolkaError::database(step.error()));
        if (!*step)
            return names;
        names.insert(statement->text(0).toLower());
    }
}

} // namespace velto::SchemaColumns
