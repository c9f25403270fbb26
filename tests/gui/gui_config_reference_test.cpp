// The configuration reference names exactly the keys the windowed program
// reads from its settings file: every key its reader looks up, and no other.
#include <QtTest>
#include <set>
#include <string>

#include "engine/tuq_qev_cli_setup.h"
#include "gui/tuq_qev_gui_setup.h"
#include "lib/tuq_convert.h"
#include "lib/tuq_inifile_utf8.h"
#include "tests/support/config_reference.h"
#include "tests/support/test_tools.h"

namespace qev {
namespace {

class GuiConfigReferenceTest : public QObject {
  Q_OBJECT

 private slots:
  void namesEveryKeyTheSettingsReaderReadsAndNoOther() {
    // An empty settings file: every key is looked up, found or not.
    std::set<test::TSectionKey> read;
    TIniFileUTF8 ini;
    ini.OnRead = [&read](const UnicodeString& aSection, const UnicodeString& aKey) {
      read.insert({UnicodeStrToUtf8(aSection), UnicodeStrToUtf8(aKey)});
    };
    TQEVSetupData setup;
    ReadSetupDataFrom(ini, setup);
    QVERIFY(read.size() > 200);
    const std::string text = test::ReadWholeFile(std::string(QEV_SOURCE_DIR) + "/docs/configuration.md");
    const std::set<test::TSectionKey> named = test::ConfigReferenceKeysOf(test::ConfigReferenceKeys(text), "Ovimar");
    QCOMPARE(QString::fromStdString(test::MissingKeys(read, named)), QString());
    QCOMPARE(QString::fromStdString(test::MissingKeys(named, read)), QString());
  }
};

}  // namespace
}  // namespace qev

QTEST_GUILESS_MAIN(qev::GuiConfigReferenceTest)
#include "gui_config_reference_test.moc"
