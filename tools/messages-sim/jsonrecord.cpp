/*
 * Turns a Q_GADGET record into a JSON object, reading only the properties the gadget itself
 * declares (inherited ones are skipped), each keyed by its declared name.
 */
#include "jsonrecord.h"

#include <QJsonValue>
#include <QMetaProperty>

namespace velto::sim {

QJsonObject jsonRecord(const QMetaObject& type, const void* record)
{
    QJsonObject json;
    for (int i = type.propertyOffset(); i < type.propertyCount(); ++i) {
        const QMetaProperty property = type.property(i);
        json.insert(QLatin1StringView(property.name()), QJsonValue::fromVariant(property.readOnGadget(record)));
    }
    return json;
}

} // namespace velto::sim
