// The provider menu: which entries it shows and enables, by the token modules
// that the finders find and the remote services that the preferences name.
#include <QAction>
#include <QMenu>
#include <QtTest>

#include "app/ProviderMenu.h"
#include "platform/MemoryPreferences.h"
#include "tests/app/support/AppTestMain.h"

using namespace qb;
using namespace qb::test;

namespace {

// Makes a finder that always answers with the given path. nullopt stands for a module that was not
// found.
ModuleFinders::Finder at(std::optional<std::string> path) {
    return [path] { return path; };
}

// Appends " (disabled)" to the titles of disabled entries. One QStringList comparison then checks
// the titles, their order and their states together.
QStringList describe(const std::vector<ProviderMenuEntry>& entries) {
    QStringList out;
    for (const auto& e : entries)
        out << e.title + (e.enabled ? "" : " (disabled)");
    return out;
}

}  // namespace

class ProviderMenuTest : public QObject {
    Q_OBJECT

  private slots:
    // The expected lists show that the three token entries always appear and are enabled only when
    // their module is found. OpenSC appears only when it is found. A remote service appears only
    // when both its base URL and a non-empty user name are stored, and QRKS comes before ARKS.
    void entriesByModulesAndPreferences() {
        const std::string module = "/some/module.so";
        const struct {
            const char* name;
            bool gemalto, safeNet, nationalEID, openSC;
            std::vector<std::pair<std::string, std::string>> prefs;
            QStringList entries;
        } cases[] = {
            {"nothing installed or configured",
             false,
             false,
             false,
             false,
             {},
             {"Gemalto Classic Client (qRT) (disabled)",
              "Gemalto SafeNet Authentication Client (qRT-e) (disabled)",
              "National eID (disabled)"}},
            {"every module",
             true,
             true,
             true,
             true,
             {},
             {"Gemalto Classic Client (qRT)", "Gemalto SafeNet Authentication Client (qRT-e)",
              "National eID", "OpenSC"}},
            {"one vendor's module",
             false,
             true,
             false,
             false,
             {},
             {"Gemalto Classic Client (qRT) (disabled)",
              "Gemalto SafeNet Authentication Client (qRT-e)", "National eID (disabled)"}},
            {"QRKS base URL without a user name",
             false,
             false,
             false,
             false,
             {{"QRKS.baseURL", "https://q.example/"}, {"QRKS.username", ""}},
             {"Gemalto Classic Client (qRT) (disabled)",
              "Gemalto SafeNet Authentication Client (qRT-e) (disabled)",
              "National eID (disabled)"}},
            {"QRKS user name without a base URL",
             false,
             false,
             false,
             false,
             {{"QRKS.username", "alice"}},
             {"Gemalto Classic Client (qRT) (disabled)",
              "Gemalto SafeNet Authentication Client (qRT-e) (disabled)",
              "National eID (disabled)"}},
            {"both services",
             false,
             false,
             true,
             true,
             {{"QRKS.baseURL", "https://q.example/"},
              {"QRKS.username", "alice"},
              {"ARKS.baseURL", "https://a.example/remotesign/"},
              {"ARKS.username", "bob"}},
             {"Gemalto Classic Client (qRT) (disabled)",
              "Gemalto SafeNet Authentication Client (qRT-e) (disabled)", "National eID", "OpenSC",
              "QRKS", "ARKS"}},
            {"ARKS only",
             false,
             false,
             false,
             false,
             {{"ARKS.baseURL", "https://a.example/remotesign/"}, {"ARKS.username", "bob"}},
             {"Gemalto Classic Client (qRT) (disabled)",
              "Gemalto SafeNet Authentication Client (qRT-e) (disabled)", "National eID (disabled)",
              "ARKS"}},
        };
        // Each case builds its own finders and store, so no earlier case can affect it.
        for (const auto& c : cases) {
            ModuleFinders finders;
            // Turns the case's flag into a finder for the same module path, or into one that finds
            // nothing.
            auto path = [&](bool found) {
                return at(found ? std::optional<std::string>(module) : std::nullopt);
            };
            finders.gemalto = path(c.gemalto);
            finders.safeNet = path(c.safeNet);
            finders.nationalEID = path(c.nationalEID);
            finders.openSC = path(c.openSC);
            MemoryPreferences prefs;
            for (const auto& [key, value] : c.prefs)
                prefs.setString(key, value);
            const auto entries = providerMenuEntries(finders, prefs);
            QCOMPARE(describe(entries), c.entries);

            // The menu keeps each entry's state and passes the entry's provider on.
            std::vector<MenuProvider> chosen;
            // The menu is built without a parent, so the unique_ptr owns and deletes it. Every
            // action is triggered, including the disabled ones.
            std::unique_ptr<QMenu> menu(
                buildProviderMenu(nullptr, entries, [&](MenuProvider p) { chosen.push_back(p); }));
            const auto actions = menu->actions();
            QCOMPARE(actions.size(), qsizetype(entries.size()));
            for (qsizetype i = 0; i < actions.size(); ++i) {
                QCOMPARE(actions[i]->text(), entries[size_t(i)].title);
                QCOMPARE(actions[i]->isEnabled(), entries[size_t(i)].enabled);
                actions[i]->trigger();
            }
            // The providers of the enabled entries, in menu order. chosen must equal this list, so
            // triggering a disabled action must never reach the callback.
            std::vector<MenuProvider> enabled;
            for (const auto& e : entries) {
                if (e.enabled)
                    enabled.push_back(e.provider);
            }
            QCOMPARE(chosen, enabled);
        }
    }

    // The OpenSC finder counts its runs. Two calls give 3 entries and then 4 once a path appears,
    // with runs == 2. This shows the entries are worked out again on each call and not cached.
    void findersRunForEveryMenu() {
        int runs = 0;
        std::optional<std::string> openSC;
        ModuleFinders finders;
        finders.gemalto = finders.safeNet = finders.nationalEID = at(std::nullopt);
        finders.openSC = [&] {
            ++runs;
            return openSC;
        };
        MemoryPreferences prefs;
        QCOMPARE(providerMenuEntries(finders, prefs).size(), size_t(3));
        openSC = "/now/installed.so";
        QCOMPARE(providerMenuEntries(finders, prefs).size(), size_t(4));
        QCOMPARE(runs, 2);
    }

    // Of the four token providers, only the two vendor modules force the PIN prompt.
    void onlyTheVendorModulesForceThePinPrompt() {
        QVERIFY(forceGetPIN(MenuProvider::Gemalto));
        QVERIFY(forceGetPIN(MenuProvider::SafeNet));
        QVERIFY(!forceGetPIN(MenuProvider::NationalEID));
        QVERIFY(!forceGetPIN(MenuProvider::OpenSC));
    }
};

QB_APP_TEST_MAIN(ProviderMenuTest)
#include "test_provider_menu.moc"
