#pragma once

#include <QJsonObject>
#include <QMetaObject>

namespace velto::sim {

// A record the command line prints: every property its Q_GADGET declares, named as declared.
QJsonObject jsonRecord(const QMetaObject& type, const void* record);

template <typename Record>
QJsonObject jsonRecord(const Record& record)
{
    return jsonRecord(Record::staticMetaObject, &record);
}

} // namespace velto::sim
