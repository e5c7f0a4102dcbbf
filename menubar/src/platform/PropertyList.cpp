#include "platform/PropertyList.h"

#include "platform/BoundedFile.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTimeZone>
#include <QXmlStreamReader>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <utility>

namespace {

using Node = std::unique_ptr<std::remove_pointer_t<plist_t>, decltype(&plist_free)>;

Node owned(plist_t node) {
    return Node(node, &plist_free);
}

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
const QDateTime& referenceDate() {
    static const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return epoch;
}

QString takeString(char* text) {
    QString result = QString::fromUtf8(text);
    std::free(text);
    return result;
}

QByteArray utf8(const QString& text) {
    return text.toUtf8();
}

// The text of a scalar as the library's own writer spells it. libplist 2.2's getters hand dates
// out as 32-bit seconds and integers without their sign, but its writer has both.
QString writtenText(plist_t node, const char* element) {
    Node copy = owned(plist_copy(node));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(copy.get(), &xml, &length);
    if (!xml)
        return {};
    const QByteArray bytes(xml, static_cast<qsizetype>(length));
    plist_to_xml_free(xml);
    const QByteArray open = QByteArray("<") + element + '>';
    const QByteArray close = QByteArray("</") + element + '>';
    const qsizetype begin = bytes.indexOf(open);
    const qsizetype end = bytes.indexOf(close);
    if (begin < 0 || end < begin)
        return {};
    return QString::fromUtf8(bytes.mid(begin + open.size(), end - begin - open.size()));
}

QVariant integerValue(plist_t node) {
    uint64_t number = 0;
    plist_get_uint_val(node, &number);
    if (number <= uint64_t(std::numeric_limits<qint64>::max()))
        return QVariant(static_cast<qint64>(number));
    // The same 64 bits are either a negative number or an unsigned one beyond the signed range.
    if (writtenText(node, "integer").startsWith(u'-'))
        return QVariant(static_cast<qint64>(number));
    return QVariant(static_cast<quint64>(number));
}

QVariant dateValue(plist_t node) {
    int32_t seconds = 0;
    int32_t microseconds = 0;
    plist_get_date_val(node, &seconds, &microseconds);
    QDateTime whole = QDateTime::fromString(writtenText(node, "date"), Qt::ISODate);
    if (!whole.isValid()) // years before 1000, which the writer does not spell with four digits
        whole = referenceDate().addSecs(seconds);
    return QVariant(whole.toUTC().addMSecs(microseconds / 1000));
}

std::optional<QVariant> toVariant(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return QVariant(flag != 0);
    }
    case PLIST_UINT:
        return integerValue(node);
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return QVariant(number);
    }
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(node, &text);
        return QVariant(takeString(text));
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        QByteArray data(bytes, static_cast<qsizetype>(length));
        std::free(bytes);
        return QVariant(data);
    }
    case PLIST_DATE:
        return dateValue(node);
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            auto item = toVariant(plist_array_get_item(node, i));
            if (!item)
                return std::nullopt;
            list.append(*item);
        }
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        bool ok = true;
        while (iter) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            if (!key)
                break;
            const QString name = takeString(key);
            auto item = value ? toVariant(value) : std::nullopt;
            if (!item) {
                ok = false;
                break;
            }
            map.insert(name, *item);
        }
        std::free(iter);
        if (!ok)
            return std::nullopt;
        return QVariant(map);
    }
    default: // keys and keyed-archive uids have no place in the lists we read
        return std::nullopt;
    }
}

plist_t toNode(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        // The library keeps integers unsigned and writes the bit pattern back as signed.
        return plist_new_uint(static_cast<uint64_t>(value.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        // The library makes every new integer a signed one.
        if (value.toULongLong() > uint64_t(std::numeric_limits<qint64>::max()))
            return nullptr;
        return plist_new_uint(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(value.toDouble());
    case QMetaType::QString:
        return plist_new_string(value.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), static_cast<uint64_t>(bytes.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = referenceDate().msecsTo(value.toDateTime());
        const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        const qint64 rest = ms - seconds * 1000;
        if (seconds < std::numeric_limits<int32_t>::min() || seconds > std::numeric_limits<int32_t>::max())
            return nullptr;
        return plist_new_date(static_cast<int32_t>(seconds), static_cast<int32_t>(rest * 1000));
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        Node array = owned(plist_new_array());
        for (const QVariant& item : value.toList()) {
            plist_t child = toNode(item);
            if (!child)
                return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        Node dict = owned(plist_new_dict());
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            plist_t child = toNode(it.value());
            if (!child)
                return nullptr;
            plist_dict_set_item(dict.get(), it.key().toUtf8().constData(), child);
        }
        return dict.release();
    }
    default:
        return nullptr;
    }
}

// A UTF-8 byte-order mark in front of an XML property list is not part of the document.
QByteArray withoutByteOrderMark(const QByteArray& bytes) {
    static const QByteArray mark("\xEF\xBB\xBF");
    return bytes.startsWith(mark) ? bytes.mid(mark.size()) : bytes;
}

QByteArray xmlOf(plist_t node) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml)
        return {};
    QByteArray bytes(xml, static_cast<qsizetype>(length));
    plist_to_xml_free(xml);
    return bytes;
}

QByteArray binaryOf(plist_t node) {
    char* binary = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &binary, &length);
    if (!binary)
        return {};
    QByteArray bytes(binary, static_cast<qsizetype>(length));
    plist_to_bin_free(binary);
    return bytes;
}

// Every real of the tree, in the order the writer writes them.
void collectReals(plist_t node, QList<double>& reals) {
    switch (plist_get_node_type(node)) {
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        reals.append(number);
        break;
    }
    case PLIST_ARRAY: {
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i)
            collectReals(plist_array_get_item(node, i), reals);
        break;
    }
    case PLIST_DICT: {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        while (iter) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            if (!key)
                break;
            std::free(key);
            collectReals(value, reals);
        }
        std::free(iter);
        break;
    }
    default:
        break;
    }
}

// No text of the tree holds a NUL character. The library keeps a UTF-16 text of a binary file
// whole past a NUL when it reads it, but both its writers end it there, and compare it so too.
bool textsWhole(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return text && std::strlen(text) == length;
    }
    case PLIST_ARRAY: {
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t i = 0; i < count; ++i) {
            if (!textsWhole(plist_array_get_item(node, i)))
                return false;
        }
        return true;
    }
    case PLIST_DICT: {
        bool whole = true;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        while (iter && whole) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            if (!key)
                break;
            std::free(key);
            whole = textsWhole(value);
        }
        std::free(iter);
        return whole;
    }
    default:
        return true;
    }
}

// The big-endian unsigned number of `size` bytes at `at`; nothing when it is out of bounds.
std::optional<quint64> bigEndianAt(const QByteArray& bytes, quint64 at, quint64 size) {
    if (size == 0 || size > 8 || at > quint64(bytes.size()) || size > quint64(bytes.size()) - at)
        return std::nullopt;
    quint64 value = 0;
    for (quint64 i = 0; i < size; ++i)
        value = value << 8 | quint8(bytes[qsizetype(at + i)]);
    return value;
}

// A binary property list holds a text (a key included) with a NUL character. The library cuts an
// ASCII text short at its first NUL as it reads it, so the tree it gives no longer shows it: only
// the file's own objects do. Each object is found through the file's offset table.
bool binaryHoldsTextWithNul(const QByteArray& bytes) {
    constexpr quint64 trailerSize = 32;
    if (!bytes.startsWith("bplist00") || quint64(bytes.size()) < 8 + trailerSize)
        return false;
    const quint64 trailer = quint64(bytes.size()) - trailerSize;
    const quint64 offsetSize = quint8(bytes[qsizetype(trailer + 6)]);
    const std::optional<quint64> count = bigEndianAt(bytes, trailer + 8, 8);
    const std::optional<quint64> table = bigEndianAt(bytes, trailer + 24, 8);
    if (!count || !table || *count > quint64(bytes.size()) || *table >= trailer)
        return false;
    for (quint64 i = 0; i < *count; ++i) {
        const std::optional<quint64> offset = bigEndianAt(bytes, *table + i * offsetSize, offsetSize);
        if (!offset || *offset >= trailer)
            return false;
        const quint8 marker = quint8(bytes[qsizetype(*offset)]);
        const quint8 kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) // ASCII or UTF-16 text
            continue;
        quint64 length = marker & 0xF;
        quint64 start = *offset + 1;
        if (length == 0xF) { // the length follows as an integer object
            if (start >= trailer || quint8(bytes[qsizetype(start)]) >> 4 != 0x1)
                return false;
            const quint64 lengthSize = quint64(1) << (quint8(bytes[qsizetype(start)]) & 0xF);
            const std::optional<quint64> longLength = bigEndianAt(bytes, start + 1, lengthSize);
            if (!longLength)
                return false;
            length = *longLength;
            start += 1 + lengthSize;
        }
        const quint64 unit = kind == 0x6 ? 2 : 1;
        if (start > trailer || length > (trailer - start) / unit)
            return false;
        for (quint64 c = 0; c < length; ++c) {
            bool nul = true;
            for (quint64 b = 0; b < unit; ++b)
                nul = nul && bytes[qsizetype(start + c * unit + b)] == '\0';
            if (nul)
                return true;
        }
    }
    return false;
}

// Calls `respell` with the text of each <element> in turn; a text it gives replaces the old one.
// Texts are escaped, so a "<" in the output always starts markup.
template <typename Respell>
QByteArray respellElements(const QByteArray& xml, const QByteArray& element, Respell respell) {
    const QByteArray open = '<' + element + '>';
    const QByteArray close = "</" + element + '>';
    QByteArray result;
    result.reserve(xml.size());
    qsizetype from = 0;
    int index = 0;
    for (;;) {
        const qsizetype begin = xml.indexOf(open, from);
        const qsizetype end = begin < 0 ? -1 : xml.indexOf(close, begin);
        if (end < 0)
            break;
        const qsizetype textBegin = begin + open.size();
        result += xml.mid(from, textBegin - from);
        const QByteArray text = xml.mid(textBegin, end - textBegin);
        result += respell(index++, text).value_or(text);
        from = end;
    }
    result += xml.mid(from);
    return result;
}

// libplist's writer spells a few values in forms other XML readers read differently or not at all:
// -0.0 as 0.0, years before 1000 with fewer than four digits, and a carriage return as itself, which
// every conforming reader turns into a line feed.
QByteArray spelledForXmlReaders(plist_t root, const QByteArray& written) {
    QList<double> reals;
    collectReals(root, reals);
    QByteArray xml =
        respellElements(written, "real", [&](int index, const QByteArray&) -> std::optional<QByteArray> {
            const double number = reals.value(index, 1.0);
            if (number == 0 && std::signbit(number))
                return QByteArray("-0.0");
            return std::nullopt;
        });
    static const QRegularExpression shortYear(QStringLiteral("^(\\d{1,3})-"));
    xml = respellElements(xml, "date", [](int, const QByteArray& text) -> std::optional<QByteArray> {
        const QString date = QString::fromLatin1(text);
        const QRegularExpressionMatch match = shortYear.match(date);
        if (!match.hasMatch())
            return std::nullopt;
        return (match.captured(1).rightJustified(4, u'0') + date.mid(match.capturedLength(1))).toLatin1();
    });
    return xml.replace("\r", "&#13;");
}

// Well-formed XML, as any conforming reader checks it (no control characters, for one), whose dates
// have the one form every property-list reader takes.
bool conformingReadersTake(const QByteArray& xml) {
    static const QRegularExpression dateForm(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    QXmlStreamReader reader(xml);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("date") &&
            !dateForm.match(reader.readElementText()).hasMatch())
            return false;
    }
    return !reader.hasError();
}

// The two trees hold the same values in the same places. Containers are walked (keys in order);
// each other value is compared by its own binary encoding, exact for every type (the sign of a
// zero, a date's fraction, an unsigned integer past the signed range) but a text cut at a NUL. The
// encodings of whole trees cannot be compared: the library's binary writer shares equal values
// between places by a hash of node addresses, so one tree's encoding varies from run to run.
bool sameTree(plist_t a, plist_t b) {
    const plist_type type = plist_get_node_type(a);
    if (type != plist_get_node_type(b))
        return false;
    switch (type) {
    case PLIST_ARRAY: {
        const uint32_t count = plist_array_get_size(a);
        if (count != plist_array_get_size(b))
            return false;
        for (uint32_t i = 0; i < count; ++i) {
            if (!sameTree(plist_array_get_item(a, i), plist_array_get_item(b, i)))
                return false;
        }
        return true;
    }
    case PLIST_DICT: {
        if (plist_dict_get_size(a) != plist_dict_get_size(b))
            return false;
        plist_dict_iter iterA = nullptr, iterB = nullptr;
        plist_dict_new_iter(a, &iterA);
        plist_dict_new_iter(b, &iterB);
        bool same = iterA && iterB;
        for (bool ended = !same; !ended;) {
            char* keyA = nullptr;
            char* keyB = nullptr;
            plist_t valueA = nullptr, valueB = nullptr;
            plist_dict_next_item(a, iterA, &keyA, &valueA);
            plist_dict_next_item(b, iterB, &keyB, &valueB);
            ended = !keyA && !keyB;
            same = ended || (keyA && keyB && std::strcmp(keyA, keyB) == 0 && valueA && valueB &&
                             sameTree(valueA, valueB));
            ended = ended || !same;
            std::free(keyA);
            std::free(keyB);
        }
        std::free(iterA);
        std::free(iterB);
        return same;
    }
    default: {
        const QByteArray encoded = binaryOf(a);
        return !encoded.isEmpty() && binaryOf(b) == encoded;
    }
    }
}

// The bytes parse, through this library, to a tree equal to `root` in every value (see sameTree),
// and no text of it holds a NUL.
bool readsBackAs(const QByteArray& bytes, plist_t root) {
    if (!textsWhole(root) || bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return false;
    plist_t back = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &back);
    if (!back)
        return false;
    Node guard = owned(back);
    return sameTree(back, root);
}

} // namespace

namespace PropertyList {

Document::Document() : m_node(plist_new_dict()) {}

Document::Document(void* node, Format format) : m_node(node), m_format(format) {}

Document::Document(const Document& other)
    : m_node(plist_copy(other.m_node)), m_format(other.m_format), m_cutOnRead(other.m_cutOnRead) {}

Document& Document::operator=(const Document& other) {
    if (this != &other) {
        plist_t copy = plist_copy(other.m_node);
        plist_free(m_node);
        m_node = copy;
        m_format = other.m_format;
        m_cutOnRead = other.m_cutOnRead;
    }
    return *this;
}

Document::Document(Document&& other) noexcept
    : m_node(std::exchange(other.m_node, plist_new_dict())), m_format(other.m_format),
      m_cutOnRead(other.m_cutOnRead) {}

Document& Document::operator=(Document&& other) noexcept {
    std::swap(m_node, other.m_node);
    std::swap(m_format, other.m_format);
    std::swap(m_cutOnRead, other.m_cutOnRead);
    return *this;
}

Document::~Document() {
    plist_free(m_node);
}

std::optional<Document> Document::parse(const QByteArray& raw) {
    const QByteArray bytes = withoutByteOrderMark(raw);
    if (bytes.isEmpty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root)
        return std::nullopt;
    const bool binary = bytes.startsWith("bplist00");
    Document document(root, binary ? Format::binary : Format::xml);
    document.m_cutOnRead = binary && binaryHoldsTextWithNul(bytes);
    return document;
}

std::optional<Document> Document::readDictionaryFile(const QString& path, QString* why) {
    const std::optional<QByteArray> bytes = readRegularFile(path, maxFileBytes, why);
    if (!bytes)
        return std::nullopt;
    std::optional<Document> document = parse(*bytes);
    if (!document || !document->isDictionary()) {
        if (why)
            *why = document ? QStringLiteral("it does not hold a dictionary")
                            : QStringLiteral("it is not a property list");
        return std::nullopt;
    }
    return document;
}

bool Document::isDictionary() const {
    return plist_get_node_type(m_node) == PLIST_DICT;
}

Dictionary Document::root() const {
    return Dictionary(m_node);
}

QVariant Document::toVariant() const {
    return ::toVariant(m_node).value_or(QVariant());
}

std::optional<QByteArray> Document::toXml() const {
    const QByteArray written = m_cutOnRead ? QByteArray() : xmlOf(m_node);
    if (written.isEmpty())
        return std::nullopt;
    QByteArray xml = spelledForXmlReaders(m_node, written);
    if (!conformingReadersTake(xml) || !readsBackAs(xml, m_node))
        return std::nullopt;
    return xml;
}

std::optional<QByteArray> Document::toBinary() const {
    if (m_cutOnRead)
        return std::nullopt;
    QByteArray binary = binaryOf(m_node);
    if (!readsBackAs(binary, m_node))
        return std::nullopt;
    return binary;
}

std::optional<QByteArray> Document::encodeForFile(QString* why) const {
    std::optional<QByteArray> bytes = toXml();
    if (!bytes && m_format == Format::binary)
        bytes = toBinary();
    QString reason;
    if (!bytes)
        reason =
            m_format == Format::binary
                ? QStringLiteral("it holds a value that could not be written back unchanged (a text with a "
                                 "NUL character, for one)")
                : QStringLiteral("it holds a value that an XML property list cannot carry unchanged");
    else if (bytes->size() > maxFileBytes)
        reason = QStringLiteral("it would be larger than 1 MiB");
    if (reason.isEmpty())
        return bytes;
    if (why)
        *why = reason;
    return std::nullopt;
}

bool Dictionary::contains(const QString& key) const {
    return plist_dict_get_item(m_node, utf8(key).constData()) != nullptr;
}

std::optional<QString> Dictionary::text(const QString& key) const {
    plist_t value = plist_dict_get_item(m_node, utf8(key).constData());
    if (plist_get_node_type(value) != PLIST_STRING)
        return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(value, &text);
    return takeString(text);
}

std::optional<bool> Dictionary::boolean(const QString& key) const {
    plist_t value = plist_dict_get_item(m_node, utf8(key).constData());
    if (plist_get_node_type(value) != PLIST_BOOLEAN)
        return std::nullopt;
    uint8_t flag = 0;
    plist_get_bool_val(value, &flag);
    return flag != 0;
}

std::optional<Dictionary> Dictionary::dictionary(const QString& key) const {
    plist_t value = plist_dict_get_item(m_node, utf8(key).constData());
    if (plist_get_node_type(value) != PLIST_DICT)
        return std::nullopt;
    return Dictionary(value);
}

QVariantMap Dictionary::toVariantMap() const {
    return ::toVariant(m_node).value_or(QVariant()).toMap();
}

void Dictionary::setText(const QString& key, const QString& value) {
    plist_dict_set_item(m_node, utf8(key).constData(), plist_new_string(utf8(value).constData()));
}

void Dictionary::setBool(const QString& key, bool value) {
    plist_dict_set_item(m_node, utf8(key).constData(), plist_new_bool(value ? 1 : 0));
}

void Dictionary::setTextList(const QString& key, const QStringList& values) {
    plist_t array = plist_new_array();
    for (const QString& value : values)
        plist_array_append_item(array, plist_new_string(utf8(value).constData()));
    plist_dict_set_item(m_node, utf8(key).constData(), array);
}

Dictionary Dictionary::setEmptyDictionary(const QString& key) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(m_node, utf8(key).constData(), dict);
    return Dictionary(dict);
}

std::optional<QVariant> parse(const QByteArray& bytes) {
    const std::optional<Document> document = Document::parse(bytes);
    if (!document)
        return std::nullopt;
    QVariant root = document->toVariant();
    if (!root.isValid())
        return std::nullopt;
    return root;
}

std::optional<QVariantMap> parseDictionary(const QByteArray& bytes) {
    auto root = parse(bytes);
    if (!root || root->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return root->toMap();
}

std::optional<QVariantMap> readDictionaryFile(const QString& path) {
    const std::optional<QByteArray> bytes = readRegularFile(path, maxFileBytes);
    if (!bytes)
        return std::nullopt;
    return parseDictionary(*bytes);
}

std::optional<QByteArray> toXml(const QVariant& root) {
    plist_t node = toNode(root);
    if (!node)
        return std::nullopt;
    return Document(node, Format::xml).toXml();
}

bool isText(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

} // namespace PropertyList
