/*
 * Tests for the platform value layer: property-list reading and writing, the editable Document and
 * its choice of file encoding, persisted user defaults, bundle paths and Info.plist reading, the
 * per-user temporary folder, and log sinks. Property lists are checked against lists built here,
 * lists built directly with libplist, and lists written by Python's plistlib, which runs through
 * the PYTHON3 interpreter and the PLIST_FIXTURES_SCRIPT helper. The small helpers only produce
 * input bytes or files for the tests. Two tests touch process-wide state: XDG_RUNTIME_DIR, which
 * is restored afterwards, and the global set of log sinks, which is removed before the test ends.
 */
#include "QtPrinters.h"
#include "platform/BundleInfo.h"
#include "platform/CompanionEnvironment.h"
#include "platform/PropertyList.h"
#include "platform/UnifiedLog.h"
#include "platform/UserDefaults.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <plist/plist.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Makes the parent folders first, so a path in a subfolder of a fresh temporary folder works. A
// failed open stops only this helper, because an ASSERT in a void function returns from it. The
// calling test then goes on with no file written.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// One value of each property-list kind. "port as text" checks that digits in a string stay a
// string. "negative" checks that signed integers survive. The data holds a NUL and a 0xff byte.
QVariantMap everyType() {
    return {
        {QStringLiteral("text"), QStringLiteral("caf\u00e9 <&>")},
        {QStringLiteral("port as text"), QStringLiteral("8080")},
        {QStringLiteral("yes"), true},
        {QStringLiteral("no"), false},
        {QStringLiteral("integer"), qint64(30)},
        {QStringLiteral("negative"), qint64(-5)},
        {QStringLiteral("real"), 2.5},
        {QStringLiteral("date"), QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9), QTimeZone::utc())},
        {QStringLiteral("data"), QByteArray("\x00\x01\xff", 3)},
        {QStringLiteral("list"), QVariantList{QStringLiteral("a"), qint64(1)}},
        {QStringLiteral("nested"), QVariantMap{{QStringLiteral("Crashed"), true}}},
    };
}

// The type ids are checked on their own. A string read back as a number, or an integer read back
// at another width, therefore fails by name and not only through map equality.
TEST(PropertyList, XmlRoundTripKeepsEveryType) {
    const auto xml = PropertyList::toXml(everyType());
    ASSERT_TRUE(xml);
    EXPECT_TRUE(xml->startsWith("<?xml"));
    const auto back = PropertyList::parseDictionary(*xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, everyType());
    EXPECT_EQ(back->value(QStringLiteral("port as text")).typeId(), QMetaType::QString);
    EXPECT_EQ(back->value(QStringLiteral("integer")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(back->value(QStringLiteral("negative")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(back->value(QStringLiteral("negative")).toLongLong(), -5);
}

// The binary list is built with libplist itself, so binary reading is tested apart from
// PropertyList's own writer. The buffer from plist_to_bin is copied into the QByteArray before it
// is freed.
TEST(PropertyList, ReadsBinaryEncoding) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "RunAtLoad", plist_new_bool(0));
    plist_dict_set_item(dict, "Label", plist_new_string("com.astrelo.app"));
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &bin, &length);
    const QByteArray bytes(bin, length);
    free(bin);
    plist_free(dict);
    ASSERT_TRUE(bytes.startsWith("bplist00"));
    const auto back = PropertyList::parseDictionary(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value(QStringLiteral("RunAtLoad")), QVariant(false));
    EXPECT_EQ(back->value(QStringLiteral("Label")), QVariant(QStringLiteral("com.astrelo.app")));
}

// readDictionaryFile refuses a missing file, garbage, an array root and an empty file. parse
// accepts the same array root, which shows that only the dictionary readers demand a dictionary.
// toXml returns nothing for a QPoint, which has no property-list form.
TEST(PropertyList, RejectsWhatIsNoDictionary) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.plist"));
    EXPECT_FALSE(PropertyList::readDictionaryFile(path)) << "missing file";
    writeFile(path, "not a property list");
    EXPECT_FALSE(PropertyList::readDictionaryFile(path)) << "garbage";
    writeFile(path, *PropertyList::toXml(QVariantList{QStringLiteral("a")}));
    EXPECT_FALSE(PropertyList::readDictionaryFile(path)) << "array root";
    EXPECT_TRUE(PropertyList::parse(*PropertyList::toXml(QVariantList{QStringLiteral("a")})));
    writeFile(path, "");
    EXPECT_FALSE(PropertyList::readDictionaryFile(path)) << "empty file";
    EXPECT_FALSE(PropertyList::toXml(QVariantMap{{QStringLiteral("k"), QVariant::fromValue(QPoint(1, 2))}}))
        << "a value with no property-list form";
}

// The agent's property list sits in a folder the user can put anything into; a reader neither
// hangs on a FIFO nor reads a device or a huge file without end.
TEST(PropertyList, ReadsOnlyRegularFilesOfBoundedSize) {
    // Each case builds one kind of entry at its path. Both readers are expected to succeed only
    // where readable is true.
    QTemporaryDir dir;
    const QByteArray dictionary =
        *PropertyList::toXml(QVariantMap{{QStringLiteral("Label"), QStringLiteral("a")}});
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        bool readable;
    };
    const std::vector<Case> cases{
        {"regular file", [&](const QString& path) { writeFile(path, dictionary); }, true},
        {"link to a regular file",
         [&](const QString& path) {
             writeFile(path + QStringLiteral(".real"), dictionary);
             QFile::link(path + QStringLiteral(".real"), path);
         },
         true},
        {"FIFO", [](const QString& path) { ::mkfifo(QFile::encodeName(path).constData(), 0600); }, false},
        {"link to /dev/zero", [](const QString& path) { QFile::link(QStringLiteral("/dev/zero"), path); },
         false},
        {"folder", [](const QString& path) { QDir().mkpath(path); }, false},
        {"a valid list past 1 MiB",
         [](const QString& path) {
             // 2 << 20 is 2,097,152 characters of padding. The list stays valid but is about twice
             // the 1 MiB bound, so only its size makes it unreadable.
             writeFile(path,
                       *PropertyList::toXml(QVariantMap{{QStringLiteral("Label"), QStringLiteral("a")},
                                                        {QStringLiteral("Pad"), QString(2 << 20, u'x')}}));
         },
         false},
    };
    for (const Case& c : cases) {
        // Each case gets its own name from its label, for example "regular file" becomes
        // "regular-file.plist". The link case adds "link-to-a-regular-file.plist.real" beside it.
        const QString path =
            dir.filePath(QString::fromLatin1(c.name).replace(u' ', u'-') + QStringLiteral(".plist"));
        c.make(path);
        // Each read runs aside, so that one which blocks fails the case instead of the program.
        auto read = [path] {
            // The free reader and Document's reader are both run on the same path, and the pair is
            // compared against the one expected answer.
            return std::pair(PropertyList::readDictionaryFile(path).has_value(),
                             PropertyList::Document::readDictionaryFile(path).has_value());
        };
        // The promise is shared with the detached thread, so it stays alive even when the test
        // gives up waiting and moves on.
        auto pending = std::make_shared<std::promise<std::pair<bool, bool>>>();
        auto result = pending->get_future();
        std::thread([pending, read] { pending->set_value(read()); }).detach();
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": the read is still blocked after 5 s";
            // Let it go: a writer end opens the FIFO for each blocked reader.
            while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
                // A non-blocking write-only open of a FIFO fails while no reader has it open. The
                // loop therefore retries until the blocked reader's open is met, and its read then
                // ends.
                const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0)
                    ::close(writer);
            }
            // A blocked case has already been reported, so its result is not compared.
            continue;
        }
        EXPECT_EQ(result.get(), std::pair(c.readable, c.readable)) << c.name;
    }
}

// A property list from another writer: Python's plistlib.
QByteArray foreignPlist(const QString& encoding, QString* error) {
    // The temporary folder is removed when this function returns, after the file has been read
    // into memory. Merged channels put Python's error text into the message the caller prints.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("foreign.plist"));
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(QStringLiteral(PYTHON3), {QStringLiteral(PLIST_FIXTURES_SCRIPT), QStringLiteral("write"),
                                           path, encoding, QStringLiteral("/data")});
    // A timeout, a crash or a non-zero exit all give empty bytes. The caller's ASSERT on emptiness
    // then shows the error text filled in here.
    if (!python.waitForFinished(60000) || python.exitStatus() != QProcess::NormalExit ||
        python.exitCode() != 0) {
        *error =
            QStringLiteral("python3: ") + python.errorString() + u' ' + QString::fromUtf8(python.readAll());
        return {};
    }
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Builds a date in UTC, the zone the expected dates are compared in.
QDateTime utc(int year, int month, int day, int hour, int minute, int second) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), QTimeZone::utc());
}

// Every value of a file from another writer reads with its own type and value, in each encoding,
// integers beyond the signed range and dates far from 2001 included.
TEST(PropertyList, ReadsForeignValuesAsWritten) {
    // Every byte value from 0 to 255, once each, in order.
    QByteArray data;
    for (int i = 0; i < 256; ++i)
        data.append(char(i));
    // The same values are read from an XML file, a binary file, and an XML file that starts with a
    // byte-order mark.
    for (const QString& encoding :
         {QStringLiteral("xml"), QStringLiteral("binary"), QStringLiteral("xml-bom")}) {
        QString error;
        const QByteArray bytes = foreignPlist(encoding, &error);
        ASSERT_FALSE(bytes.isEmpty()) << error.toStdString();
        const auto plist = PropertyList::parseDictionary(bytes);
        ASSERT_TRUE(plist) << encoding.toStdString();
        const QVariantMap values = plist->value(QStringLiteral("Values")).toMap();
        // Property-list dates count from 2001, so 1900, 2100 and 3000 test dates far from that
        // point. 1 << 63 is 9223372036854775808, one past the largest qint64, and it must read as
        // an unsigned 64-bit value.
        const std::vector<std::pair<const char*, QVariant>> expected{
            {"text", QStringLiteral("caf\u00e9 <&> \U0001F52D \"quoted\" 'single'")},
            {"empty text", QString()},
            {"yes", true},
            {"no", false},
            {"zero", qint64(0)},
            {"minus one", qint64(-1)},
            {"int64 min", std::numeric_limits<qint64>::min()},
            {"int64 max", std::numeric_limits<qint64>::max()},
            {"just past int64", quint64(1) << 63},
            {"uint64 max", std::numeric_limits<quint64>::max()},
            {"pi", 3.141592653589793},
            {"tiny", 1e-300},
            {"largest real", 1.7976931348623157e308},
            {"date", utc(2024, 5, 6, 7, 8, 9)},
            {"before 1933", utc(1900, 1, 1, 0, 0, 0)},
            {"after 2069", utc(2100, 12, 31, 23, 59, 59)},
            {"year 3000", utc(3000, 6, 1, 12, 0, 0)},
            {"data", data},
            {"empty data", QByteArray()},
            {"empty array", QVariantList()},
            {"empty dictionary", QVariantMap()},
        };
        for (const auto& [key, value] : expected) {
            const QVariant read = values.value(QString::fromUtf8(key));
            // The type is compared before the value, so an unsigned maximum read as -1, or an
            // empty text read as a null of another type, fails here.
            EXPECT_EQ(read.typeId(), value.typeId()) << encoding.toStdString() << ' ' << key;
            EXPECT_EQ(read, value) << encoding.toStdString() << ' ' << key;
        }
        // The same values nested one level deeper, under Nested and then dictionary, must read the
        // same as the top-level copy.
        EXPECT_EQ(plist->value(QStringLiteral("Nested")).toMap().value(QStringLiteral("dictionary")), values);
    }
}

// Held as a document, a foreign file is written back as XML with every value as it came.
TEST(PropertyList, DocumentWritesForeignValuesBack) {
    for (const QString& encoding :
         {QStringLiteral("xml"), QStringLiteral("binary"), QStringLiteral("xml-bom")}) {
        QString error;
        const QByteArray bytes = foreignPlist(encoding, &error);
        ASSERT_FALSE(bytes.isEmpty()) << error.toStdString();
        const auto document = PropertyList::Document::parse(bytes);
        ASSERT_TRUE(document && document->isDictionary()) << encoding.toStdString();
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("original.plist")), bytes);
        // value() throws when the document cannot be written as XML, so that refusal surfaces as
        // an exception in this test.
        writeFile(dir.filePath(QStringLiteral("written.plist")), document->toXml().value());
        QProcess python;
        python.setProcessChannelMode(QProcess::MergedChannels);
        // The script's "check" mode compares the original file with the written one. Exit code 0
        // means every value matched.
        python.start(QStringLiteral(PYTHON3),
                     {QStringLiteral(PLIST_FIXTURES_SCRIPT), QStringLiteral("check"),
                      dir.filePath(QStringLiteral("original.plist")),
                      dir.filePath(QStringLiteral("written.plist")), QStringLiteral("none")});
        ASSERT_TRUE(python.waitForFinished(60000));
        EXPECT_EQ(python.exitCode(), 0) << encoding.toStdString() << ":\n" << python.readAll().toStdString();
    }
}

// The bytes Python's plistlib writes for a dictionary given as a Python expression.
QByteArray pythonPlist(const char* dictionary, bool binary) {
    // The dictionary text is pasted into a one-line Python program as %1, and the format constant
    // as %2. Only standard output is read, so error text never mixes into the returned bytes.
    QProcess python;
    python.start(QStringLiteral(PYTHON3),
                 {QStringLiteral("-c"),
                  QStringLiteral("import datetime, plistlib, sys; sys.stdout.buffer.write(plistlib.dumps(%1, "
                                 "fmt=plistlib.%2))")
                      .arg(QString::fromUtf8(dictionary),
                           binary ? QStringLiteral("FMT_BINARY") : QStringLiteral("FMT_XML"))});
    if (!python.waitForFinished(60000) || python.exitCode() != 0)
        return {};
    return python.readAllStandardOutput();
}

// A file is written back as XML when XML carries every value, as binary when only that does and
// it came as binary, and not at all when neither does: the library cuts a text at a NUL, whether
// the file spells it in ASCII or UTF-16, in a value or in a key.
TEST(PropertyList, EncodingForAFileKeepsEveryValueOrRefuses) {
    // Which encoding encodeForFile should pick for each case, or whether it should refuse.
    enum Written { xml, binary, refused };
    struct Case {
        const char* dictionary;
        bool binaryFile;
        Written written;
    };
    // Expected results by case. Negative zero, a year-999 date and CR/LF text are expected in XML.
    // A bell character, which XML 1.0 cannot hold, and a half-second date are expected in binary,
    // because those files came as binary. Every NUL case is refused, down to one inside a
    // dictionary inside a list.
    const Case cases[] = {
        {"{'t': 'plain', 'z': -0.0, 'd': datetime.datetime(999, 1, 2, 3, 4, 5)}", true, xml},
        {"{'t': 'one\\r\\ntwo\\r'}", true, xml},
        {"{'z': -0.0}", false, xml},
        {"{'t': 'bell \\x07'}", true, binary},
        {"{'d': datetime.datetime(2024, 5, 6, 7, 8, 9, 500000)}", true, binary},
        {"{'t': 'a \\x00 b'}", true, refused},
        {"{'t': 'caf\\u00e9 \\x00 b'}", true, refused},
        {"{'k\\x00ey': 'v'}", true, refused},
        {"{'list': [{'t': 'x' * 20 + '\\x00' + 'y' * 20}]}", true, refused},
    };
    for (const Case& c : cases) {
        const QByteArray bytes = pythonPlist(c.dictionary, c.binaryFile);
        ASSERT_FALSE(bytes.isEmpty()) << c.dictionary;
        const auto document = PropertyList::Document::parse(bytes);
        ASSERT_TRUE(document) << c.dictionary;
        QString why;
        const std::optional<QByteArray> written = document->encodeForFile(&why);
        if (c.written == refused) {
            EXPECT_FALSE(written) << c.dictionary;
            // The refusal must give a reason that names the NUL, so the caller can report why the
            // file was left alone.
            EXPECT_TRUE(why.contains(QStringLiteral("NUL"))) << c.dictionary << ": " << why.toStdString();
            continue;
        }
        ASSERT_TRUE(written) << c.dictionary << ": " << why.toStdString();
        EXPECT_TRUE(written->startsWith(c.written == xml ? "<?xml" : "bplist00")) << c.dictionary;
        // The parsed values of the output and of the input are compared, not their bytes. Python's
        // encoding may differ from the one chosen here.
        EXPECT_EQ(PropertyList::parseDictionary(*written), PropertyList::parseDictionary(bytes))
            << c.dictionary;
    }
}

// Equal data in many places: the library's binary writer shares equal values between places by a
// hash that, for data, depends on where its nodes lie in memory, so the check that a file reads back the same
// must compare values, not two encodings, or a sound file is refused now and then.
TEST(PropertyList, AFileWithEqualValuesInManyPlacesIsWrittenBackEveryTime) {
    // Six keys, k0 to k5, each hold the same 256 bytes and the same empty data, so equal values
    // sit in many places.
    const QByteArray bytes =
        pythonPlist("{'k%d' % i: {'bytes': bytes(range(256)), 'none': b''} for i in range(6)}", true);
    ASSERT_FALSE(bytes.isEmpty());
    std::vector<QByteArray> elsewhere; // moves where the library's nodes land from one run to the next
    for (int run = 0; run < 2000; ++run) {
        // The buffers stay alive in the vector and vary in size: run 0 gives 1 byte, run 1 gives
        // 38, run 14 gives 19. Each parse therefore allocates at other addresses.
        elsewhere.emplace_back(run * 37 % 500 + 1, 'x');
        const auto document = PropertyList::Document::parse(bytes);
        ASSERT_TRUE(document);
        QString why;
        // The first refusal stops the loop and reports its run number with the reason.
        ASSERT_TRUE(document->encodeForFile(&why)) << "run " << run << ": " << why.toStdString();
    }
}

TEST(PropertyList, DictionaryEditsInPlace) {
    auto document = PropertyList::Document::parse(*PropertyList::toXml(
        QVariantMap{{QStringLiteral("Port"), QStringLiteral("1")},
                    {QStringLiteral("Flag"), qint64(3)},
                    {QStringLiteral("Environment"), QVariantMap{{QStringLiteral("A"), true}}}}));
    ASSERT_TRUE(document);
    // root is a handle into the document. The edits made through it show up in
    // document->toVariant() further down.
    PropertyList::Dictionary root = document->root();
    EXPECT_EQ(root.text(QStringLiteral("Port")), QStringLiteral("1"));
    // The typed getters return nothing when the key holds another type, instead of converting the
    // value.
    EXPECT_FALSE(root.text(QStringLiteral("Flag"))) << "an integer is no text";
    EXPECT_FALSE(root.boolean(QStringLiteral("Port"))) << "a text is no boolean";
    EXPECT_FALSE(root.dictionary(QStringLiteral("Port")));
    ASSERT_TRUE(root.dictionary(QStringLiteral("Environment")));

    // The copy keeps the old integer Flag after the edits, as the check further down shows, so
    // copying a document does not share its values.
    const PropertyList::Document before = *document; // a copy, untouched by what follows
    root.setBool(QStringLiteral("Flag"), true);
    // setEmptyDictionary replaces the existing Environment, which drops A, and returns a handle to
    // the new dictionary for the chained setText.
    root.setEmptyDictionary(QStringLiteral("Environment")).setText(QStringLiteral("B"), QStringLiteral("b"));
    root.setTextList(QStringLiteral("List"), {QStringLiteral("x"), QStringLiteral("y")});
    EXPECT_EQ(document->toVariant(),
              QVariant(QVariantMap{
                  {QStringLiteral("Port"), QStringLiteral("1")},
                  {QStringLiteral("Flag"), true},
                  {QStringLiteral("Environment"), QVariantMap{{QStringLiteral("B"), QStringLiteral("b")}}},
                  {QStringLiteral("List"), QVariantList{QStringLiteral("x"), QStringLiteral("y")}}}));
    EXPECT_EQ(before.root().toVariantMap().value(QStringLiteral("Flag")), QVariant(qint64(3)));
    // After the edits the document must still write XML that reads back as a dictionary.
    EXPECT_TRUE(PropertyList::parseDictionary(document->toXml().value()));
}

TEST(UserDefaults, SettingsFileKeepsValuesAcrossInstances) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("conf/defaults.ini"));
    {
        SettingsUserDefaults defaults(path);
        EXPECT_FALSE(defaults.stringForKey(QStringLiteral("astrelo.serverURL")));
        // Leading and trailing spaces and a comma must come back exactly as stored, with no
        // trimming or splitting.
        defaults.setString(QStringLiteral("astrelo.serverURL"), QStringLiteral(" http://a.b:1, x "));
        defaults.setBool(QStringLiteral("astrelo.serviceRemovedByUser"), true);
        defaults.setString(QStringLiteral("astrelo.gone"), QStringLiteral("x"));
        defaults.remove(QStringLiteral("astrelo.gone"));
    }
    SettingsUserDefaults reopened(path);
    EXPECT_EQ(reopened.stringForKey(QStringLiteral("astrelo.serverURL")),
              QStringLiteral(" http://a.b:1, x "));
    EXPECT_TRUE(reopened.boolForKey(QStringLiteral("astrelo.serviceRemovedByUser")));
    // A key that holds a string does not read as true.
    EXPECT_FALSE(reopened.boolForKey(QStringLiteral("astrelo.serverURL")));
    EXPECT_FALSE(reopened.contains(QStringLiteral("astrelo.gone")));
}

TEST(BundleInfo, AppFolderOfExecutable) {
    // Under Contents/MacOS the bundle is the .app folder three levels up. Elsewhere it is the
    // executable's own folder, even inside a folder named MacOS without Contents above it.
    EXPECT_EQ(BundleInfo::forExecutable(QStringLiteral("/x/Astrelo.app/Contents/MacOS/AstreloMacLegacy"))
                  .bundlePath(),
              QStringLiteral("/x/Astrelo.app"));
    EXPECT_EQ(BundleInfo::forExecutable(QStringLiteral("/x/build/tool")).bundlePath(),
              QStringLiteral("/x/build"));
    EXPECT_EQ(BundleInfo::forExecutable(QStringLiteral("/x/MacOS/tool")).bundlePath(),
              QStringLiteral("/x/MacOS"));
}

TEST(BundleInfo, ReadsInformationDictionary) {
    QTemporaryDir dir;
    // The bundle object is made before Info.plist exists. The later reads succeed, so the file is
    // read at call time, not when the object is built.
    BundleInfo bundle(dir.path());
    EXPECT_FALSE(bundle.infoDictionary());
    writeFile(dir.filePath(QStringLiteral("Contents/Info.plist")),
              *PropertyList::toXml(QVariantMap{{QStringLiteral("CFBundleVersion"), QStringLiteral("42")},
                                               {QStringLiteral("Number"), qint64(7)}}));
    EXPECT_EQ(bundle.infoString(QStringLiteral("CFBundleVersion")), QStringLiteral("42"));
    // infoString gives only string values, so the integer Number reads as nothing.
    EXPECT_FALSE(bundle.infoString(QStringLiteral("Number")));
    EXPECT_FALSE(bundle.infoString(QStringLiteral("Missing")));
}

// The report and other per-user files go to a folder only this user can write, not the shared /tmp.
TEST(CompanionEnvironment, TemporaryFolderIsTheUsersOwn) {
    QTemporaryDir runtime;
    // The variable is saved here and put back at the end, so later tests in the process see it
    // again.
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    EXPECT_EQ(CompanionEnvironment::system().tempDir, runtime.path());
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(CompanionEnvironment::system().tempDir, QDir::tempPath());
    qputenv("XDG_RUNTIME_DIR", saved);
}

TEST(UnifiedLog, SinksReceiveRecordsUntilRemoved) {
    QList<LogRecord> records;
    // Sinks are global, and addSink returns the id that removes this one again.
    const int id = UnifiedLog::addSink([&](const LogRecord& record) { records.append(record); });
    serviceLogger().info(QStringLiteral("hello"));
    serviceLogger().error(QStringLiteral("broken"));
    UnifiedLog::removeSink(id);
    serviceLogger().info(QStringLiteral("unseen"));
    // Only the two records logged while the sink was added arrive. "unseen" comes after its
    // removal.
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].subsystem, QStringLiteral("com.astrelo.app"));
    EXPECT_EQ(records[0].category, QStringLiteral("ServiceController"));
    EXPECT_EQ(records[0].level, LogLevel::Info);
    EXPECT_EQ(records[1].level, LogLevel::Error);
    EXPECT_EQ(records[1].message, QStringLiteral("broken"));
}

} // namespace
