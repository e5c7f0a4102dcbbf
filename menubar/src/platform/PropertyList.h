#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

// Property lists as Qt values. A value keeps its property-list type through a read-modify-write:
//   string -> QString, boolean -> bool, integer -> qint64 (its 64 bits, read as signed), real -> double,
//   date -> QDateTime (UTC), data -> QByteArray, array -> QVariantList, dictionary -> QVariantMap.
// "<string>8080</string>" stays a QString; nothing converts between types.
namespace PropertyList {

// Any encoding the library reads (XML or binary). Nothing on failure.
std::optional<QVariant> parse(const QByteArray& bytes);

// parse() whose root is a dictionary; nothing otherwise.
std::optional<QVariantMap> parseDictionary(const QByteArray& bytes);

// The whole file read and parsed as a dictionary; nothing when it is missing, unreadable or not one.
std::optional<QVariantMap> readDictionaryFile(const QString& path);

// The XML encoding; nothing when a value has no property-list form.
std::optional<QByteArray> toXml(const QVariant& root);

// True when the value is a property-list string (a QString), as opposed to any other type.
bool isText(const QVariant& value);

} // namespace PropertyList
