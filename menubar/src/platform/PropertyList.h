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

// The longest property-list file read or written, as launchd reads no longer one. Real ones take a
// few KiB.
inline constexpr qint64 maxFileBytes = 1 << 20;

// How a property list is encoded in its file.
enum class Format { xml, binary };

class Dictionary;
std::optional<QByteArray> toXml(const QVariant& root);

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
    // no regular file, longer than maxFileBytes or not one, with the reason in `why`.
    static std::optional<Document> readDictionaryFile(const QString& path, QString* why = nullptr);

    // The encoding the document was read from; XML for one made here.
    Format sourceFormat() const { return m_format; }

    bool isDictionary() const;
    // The root, edited in place; only meaningful when isDictionary().
    Dictionary root() const;
    QVariant toVariant() const;
    // The XML encoding of the whole tree, checked to read back equal, by this library and by a
    // conforming XML reader. Nothing when XML cannot carry one of its values: a text with control
    // characters, a date with a fraction of a second or before year 1, and the like; nothing either
    // for a document read from a file whose texts the library cut short (see m_cutOnRead).
    std::optional<QByteArray> toXml() const;
    // The binary encoding, checked to read back equal.
    std::optional<QByteArray> toBinary() const;
    // What a file rewritten from this document holds: XML when it carries every value, else binary
    // when the document came from a binary file (binary stays binary), never longer than
    // maxFileBytes. Nothing otherwise (a text with a NUL character, which no encoding written here
    // carries, for one), with the reason in `why`.
    std::optional<QByteArray> encodeForFile(QString* why = nullptr) const;

private:
    friend std::optional<QByteArray> toXml(const QVariant& root);
    Document(void* node, Format format);
    void* m_node; // plist_t, owned
    Format m_format = Format::xml;
    // The file held a text that the library cut short as it read it: written back, it would lose
    // the rest of that text.
    bool m_cutOnRead = false;
};

// One dictionary of a Document, read and changed in place. A view: it lives no longer than the
// node it shows. Setting a key that exists replaces its value where it stands.
class Dictionary {
public:
    bool contains(const QString& key) const;
    std::optional<QString> text(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<Dictionary> dictionary(const QString& key) const;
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

// The XML encoding of Qt values, as Document::toXml() writes it; nothing when a value has no
// property-list form or XML cannot carry it. Qt values cannot carry every property-list value (see
// above): files that are edited go through Document instead.
std::optional<QByteArray> toXml(const QVariant& root);

// True when the value is a property-list string (a QString), as opposed to any other type.
bool isText(const QVariant& value);

} // namespace PropertyList
