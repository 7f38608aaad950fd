#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velto {

// Strict member-by-member decoding of incoming records: a required member that is missing,
// or any member of the wrong type, makes the whole record undecodable (ok() turns false and
// stays false). An optional member that is absent or null is simply absent.
class JsonReader {
public:
    explicit JsonReader(const QJsonObject& object) : m_object(object) {}

    bool ok() const { return m_ok; }

    QString requiredString(const char* key);
    double requiredNumber(const char* key);
    qint64 requiredInteger(const char* key);
    bool requiredBool(const char* key);
    QJsonObject requiredObject(const char* key);
    QJsonArray requiredArray(const char* key);

    std::optional<QString> optionalString(const char* key);
    std::optional<double> optionalNumber(const char* key);
    std::optional<qint64> optionalInteger(const char* key);
    std::optional<bool> optionalBool(const char* key);
    std::optional<QJsonObject> optionalObject(const char* key);
    std::optional<QJsonArray> optionalArray(const char* key);
    // An array of strings; any other member makes the record undecodable.
    std::optional<QStringList> optionalStringList(const char* key);
    // An array of objects, each read by `read(reader, item)`; an item that is no object or
    // does not read makes the record undecodable.
    template <typename T, typename Read>
    std::optional<QList<T>> optionalObjectList(const char* key, Read read);

    // For records nested in arrays or objects that turned out malformed.
    void invalidate() { m_ok = false; }

private:
    QJsonValue present(const char* key, bool required);

    QJsonObject m_object;
    bool m_ok = true;
};

template <typename T, typename Read>
std::optional<QList<T>> JsonReader::optionalObjectList(const char* key, Read read)
{
    const std::optional<QJsonArray> array = optionalArray(key);
    if (!array)
        return std::nullopt;
    QList<T> items;
    for (const auto& value : *array) {
        JsonReader reader(value.toObject());
        T item;
        read(reader, item);
        if (!value.isObject() || !reader.ok()) {
            invalidate();
            return std::nullopt;
        }
        items.append(std::move(item));
    }
    return items;
}

// Decodes an incoming record: `read(reader, record)` takes its members; nullopt when the type
// or any member is missing or of the wrong type.
template <typename T, typename Read>
std::optional<T> decodeRecord(const QJsonObject& object, Read read)
{
    JsonReader reader(object);
    reader.requiredString("type");
    T record;
    read(reader, record);
    if (!reader.ok())
        return std::nullopt;
    return record;
}

// A JSON number counts as an integer only when it has no fractional part and fits; the value is
// exact even beyond 2^53.
std::optional<qint64> jsonInteger(const QJsonValue& value);

} // namespace velto
