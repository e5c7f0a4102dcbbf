#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

// Property lists, through libplist.
//
// Files the companion edits are held as a Document: libplist's own node tree, changed key by key.
// A value nobody touches stays the node the library read, so it is written back as it came
// (unsigned 64-bit integers, negative ones, dates far from 2001, data, reals, nested containers).
// Converting a whole file through Qt values would not: libplist 2.2 hands dates out as 32-bit
// seconds and integers without their sign.
//
// For reading, a property list also converts to Qt values:
//   string -> QString, boolean -> bool, integer -> qint64 (quint64 above the signed range),
//   real -> double, date -> QDateTime (UTC), data -> QByteArray, array -> QVariantList,
//   dictionary -> QVariantMap.
// "<string>8080</string>" stays a QString; nothing converts between types.
namespace PropertyList {

// The longest property-list file read, as launchd reads no longer one. Real ones take a few KiB.
inline constexpr qint64 maxFileBytes = 1 << 20;

class Dictionary;

class Document {
public:
    // An empty dictionary.
    Document();
    Document(const Document& other);
    Document& operator=(const Document& other);
    Document(Document&& other) noexcept;
    Document& operator=(Document&& other) noexcept;
    ~Document();

    // XML (with or without a UTF-8 byte-order mark) or binary. Nothing on failure.
    static std::optional<Document> parse(const QByteArray& bytes);
    // The whole file parsed, whose root is a dictionary; nothing when it is missing, unreadable,
    // no regular file, longer than maxFileBytes or not one.
    static std::optional<Document> readDictionaryFile(const QString& path);

    bool isDictionary() const;
    // The root, edited in place; only meaningful when isDictionary().
    Dictionary root() const;
    QVariant toVariant() const;
    // The XML encoding of the whole tree.
    std::optional<QByteArray> toXml() const;

private:
    explicit Document(void* node);
    void* m_node; // plist_t, owned
};

// One dictionary of a Document, read and changed in place. A view: it lives no longer than the
// node it shows. Setting a key that exists replaces its value where it stands.
class Dictionary {
public:
    bool contains(const QString& key) const;
    std::optional<QString> text(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<Dictionary> dictionary(const QString& key) const;
    // True when every value is a string (an empty dictionary included).
    bool allValuesText() const;
    QVariantMap toVariantMap() const;

    void setText(const QString& key, const QString& value);
    void setBool(const QString& key, bool value);
    void setTextList(const QString& key, const QStringList& values);
    // Puts an empty dictionary under the key, in place of any value, and returns it.
    Dictionary setEmptyDictionary(const QString& key);

private:
    friend class Document;
    explicit Dictionary(void* node) : m_node(node) {}
    void* m_node; // plist_t of type dictionary, not owned
};

// Any encoding the library reads (XML or binary). Nothing on failure.
std::optional<QVariant> parse(const QByteArray& bytes);

// parse() whose root is a dictionary; nothing otherwise.
std::optional<QVariantMap> parseDictionary(const QByteArray& bytes);

// The whole file read and parsed as a dictionary; nothing when it is missing, unreadable, no
// regular file, longer than maxFileBytes or not one.
std::optional<QVariantMap> readDictionaryFile(const QString& path);

// The XML encoding of Qt values; nothing when a value has no property-list form. Qt values cannot
// carry every property-list value (see above): files that are edited go through Document instead.
std::optional<QByteArray> toXml(const QVariant& root);

// True when the value is a property-list string (a QString), as opposed to any other type.
bool isText(const QVariant& value);

} // namespace PropertyList
