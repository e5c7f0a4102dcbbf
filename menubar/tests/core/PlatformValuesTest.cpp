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
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <plist/plist.h>

namespace {

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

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

TEST(UserDefaults, SettingsFileKeepsValuesAcrossInstances) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("conf/defaults.ini"));
    {
        SettingsUserDefaults defaults(path);
        EXPECT_FALSE(defaults.stringForKey(QStringLiteral("astrelo.serverURL")));
        defaults.setString(QStringLiteral("astrelo.serverURL"), QStringLiteral(" http://a.b:1, x "));
        defaults.setBool(QStringLiteral("astrelo.serviceRemovedByUser"), true);
        defaults.setString(QStringLiteral("astrelo.gone"), QStringLiteral("x"));
        defaults.remove(QStringLiteral("astrelo.gone"));
    }
    SettingsUserDefaults reopened(path);
    EXPECT_EQ(reopened.stringForKey(QStringLiteral("astrelo.serverURL")),
              QStringLiteral(" http://a.b:1, x "));
    EXPECT_TRUE(reopened.boolForKey(QStringLiteral("astrelo.serviceRemovedByUser")));
    EXPECT_FALSE(reopened.boolForKey(QStringLiteral("astrelo.serverURL")));
    EXPECT_FALSE(reopened.contains(QStringLiteral("astrelo.gone")));
}

TEST(BundleInfo, AppFolderOfExecutable) {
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
    BundleInfo bundle(dir.path());
    EXPECT_FALSE(bundle.infoDictionary());
    writeFile(dir.filePath(QStringLiteral("Contents/Info.plist")),
              *PropertyList::toXml(QVariantMap{{QStringLiteral("CFBundleVersion"), QStringLiteral("42")},
                                               {QStringLiteral("Number"), qint64(7)}}));
    EXPECT_EQ(bundle.infoString(QStringLiteral("CFBundleVersion")), QStringLiteral("42"));
    EXPECT_FALSE(bundle.infoString(QStringLiteral("Number")));
    EXPECT_FALSE(bundle.infoString(QStringLiteral("Missing")));
}

// The report and other per-user files go to a folder only this user can write, not the shared /tmp.
TEST(CompanionEnvironment, TemporaryFolderIsTheUsersOwn) {
    QTemporaryDir runtime;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    EXPECT_EQ(CompanionEnvironment::system().tempDir, runtime.path());
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(CompanionEnvironment::system().tempDir, QDir::tempPath());
    qputenv("XDG_RUNTIME_DIR", saved);
}

TEST(UnifiedLog, SinksReceiveRecordsUntilRemoved) {
    QList<LogRecord> records;
    const int id = UnifiedLog::addSink([&](const LogRecord& record) { records.append(record); });
    serviceLogger().info(QStringLiteral("hello"));
    serviceLogger().error(QStringLiteral("broken"));
    UnifiedLog::removeSink(id);
    serviceLogger().info(QStringLiteral("unseen"));
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].subsystem, QStringLiteral("com.astrelo.app"));
    EXPECT_EQ(records[0].category, QStringLiteral("ServiceController"));
    EXPECT_EQ(records[0].level, LogLevel::Info);
    EXPECT_EQ(records[1].level, LogLevel::Error);
    EXPECT_EQ(records[1].message, QStringLiteral("broken"));
}

} // namespace
