#pragma once

#include "tolkaerror.h"

#include "platform/dbconnection.h"
#include "platform/result.h"

#include <QSet>
#include <QString>

namespace velto::SchemaColumns {

// The column names of a table, in lower case; empty when the table does not exist.
Result<QSet<QString>, TolkaError> of(db::Connection& connection, const QString& table);

} // namespace velto::SchemaColumns
