// The document table and the window's layout by mode.
#include <QCheckBox>
#include <QDesktopServices>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "app/ApplicationUi.h"
#include "app/DocumentTableModel.h"
#include "app/ViewController.h"
#include "platform/MemoryPreferences.h"
#include "platform/Preferences.h"
#include "session/SigningSession.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/fixtures/AlertRecorder.h"
#include "tests/fixtures/TempDir.h"

using namespace qb;
using namespace qb::test;

// Stands in for the browser: records what the desktop was asked to open.
class LinkOpener : public QObject {
    Q_OBJECT

  public:
    // Each URL handed to open is appended in order, so the tests read the count of clicks that
    // reached the desktop from its size.
    QList<QUrl> opened;

  public slots:
    // The slot name must match the method name given to QDesktopServices::setUrlHandler, which
    // invokes it by name with the URL being opened.
    void open(const QUrl& url) { opened << url; }
};

// initTestCase installs the application UI and in-memory preferences once, before any test makes a
// model or a window.
class DocumentTableTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AlertRecorder> alerts_;

    // Only the identifier, name and optional download URL are filled; every other Document field
    // keeps its default.
    static Document doc(const std::string& id, const std::string& name,
                        std::optional<std::string> url = std::nullopt) {
        Document d;
        d.documentId = id;
        d.name = name;
        d.downloadUrl = std::move(url);
        return d;
    }

    // Hands the window a session that never leaves this process.
    static void handSession(ViewController* w, const std::string& mode) {
        // The mode is spliced into the JSON text without escaping, so callers pass only plain mode
        // words such as "SIGN" or "TEST".
        auto session = SigningSession::create();
        session->loadUrlJson(
            "{\"sessionUrl\": \"https://service.invalid/s\", \"sessionId\": "
            "\"x\", \"mode\": \"" +
            mode + "\"}");
        // Handing over the session is what layoutByMode measures against: its visibility, geometry
        // and button checks follow directly after this call.
        w->setRepresentedObject(session);
    }

  private slots:
    void initTestCase() {
        // The application's main thread, dialogs and chooser; alerts recorded.
        installApplicationUi();
        alerts_ = std::make_unique<AlertRecorder>();
        // Points the deployment variable at a path that does not exist, so the run does not rest
        // on a deployment file present on the machine.
        qputenv("QUILLBARROW_DEPLOYMENT", "/nonexistent/deployment.conf");
        // Preferences written by any window in this test live only in memory for this run.
        setPreferences(std::make_shared<MemoryPreferences>());
    }

    // The icon of the first column comes from the MIME type of the name's
    // extension alone.
    void iconByExtension_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QString>("icon");
        // The extension comes back as written, and the MIME type is still found from it.
        QTest::newRow("pdf") << "contract.pdf"
                             << "pdf"
                             << "application-pdf";
        // Capitals: pathExtension keeps "PDF" as it stands, yet the icon is the same as for "pdf".
        QTest::newRow("capitals") << "SCAN.PDF"
                                  << "PDF"
                                  << "application-pdf";
        QTest::newRow("no full stop") << "README"
                                      << ""
                                      << "application-octet-stream";
        // Only the part after the last full stop counts: "a.tar.txt" gives "txt", not "tar.txt".
        QTest::newRow("last full stop counts") << "a.tar.txt"
                                               << "txt"
                                               << "text-plain";
        // The full stop lies in a folder part before the last slash, so "notes" has no extension
        // and falls back to the generic binary type.
        QTest::newRow("folder part ignored") << "dir.pdf/notes"
                                             << ""
                                             << "application-octet-stream";
        // A trailing full stop leaves an empty extension, which is treated like no extension at
        // all.
        QTest::newRow("name ends in a full stop") << "odd."
                                                  << ""
                                                  << "application-octet-stream";
    }

    void iconByExtension() {
        QFETCH(QString, name);
        QFETCH(QString, extension);
        QFETCH(QString, icon);
        // Extraction and icon are checked apart, so a row pins both the extension found and the
        // MIME icon name chosen from it.
        QCOMPARE(QString::fromStdString(DocumentTableModel::pathExtension(name.toStdString())),
                 extension);
        QCOMPARE(DocumentTableModel::iconNameForDocument(name.toStdString()), icon);
    }

    // Each paint asks for the icons again: every row of a file type, in every
    // window, gets the one icon of that type, not a new copy each time; also
    // where the desktop's icon theme has none and the style's icon stands in.
    void oneIconPerFileType_data() {
        QTest::addColumn<bool>("theme");
        QTest::newRow("desktop theme") << true;
        QTest::newRow("no icon theme") << false;
    }

    void oneIconPerFileType() {
        QFETCH(bool, theme);
        // The icon theme is process-wide state, so its search paths and name are saved here for
        // later tests and rows.
        const QStringList paths = QIcon::themeSearchPaths();
        const QString name = QIcon::themeName();
        TempDir empty("qbicons");
        // An empty search directory and an unknown theme name make every theme lookup fail, so the
        // icon has to come from the style.
        if (!theme) {
            QIcon::setThemeSearchPaths({QString::fromStdString(empty.path())});
            QIcon::setThemeName("none");
        }
        // QTest macros return from the function on failure, and the scope guard still restores the
        // theme in that case.
        const auto restore = qScopeGuard([&] {
            QIcon::setThemeSearchPaths(paths);
            QIcon::setThemeName(name);
        });
        const std::vector<std::string> ids = {"1", "2", "3"};
        const std::map<std::string, Document> docs = {
            {"1", doc("1", "a.pdf")}, {"2", doc("2", "b.pdf")}, {"3", doc("3", "c.txt")}};
        // Two separate models stand for two windows showing the same documents.
        DocumentTableModel first;
        DocumentTableModel second;
        first.setDocuments(ids, docs);
        second.setDocuments(ids, docs);
        const auto icon = [](const DocumentTableModel& model, int row) {
            return model.data(model.index(row, DocumentTableModel::NameColumn), Qt::DecorationRole)
                .value<QIcon>();
        };
        // Equal QIcon cache keys mean the same shared icon data, not a fresh icon built again for
        // each request.
        const qint64 pdf = icon(first, 0).cacheKey();
        QVERIFY(!icon(first, 0).isNull());
        // The same cell asked twice, another PDF row, and the other model's PDF row must all give
        // the one PDF icon.
        QCOMPARE(icon(first, 0).cacheKey(), pdf);
        QCOMPARE(icon(first, 1).cacheKey(), pdf);
        QCOMPARE(icon(second, 0).cacheKey(), pdf);
        // The text icon is likewise shared between the two models.
        QCOMPARE(icon(second, 2).cacheKey(), icon(first, 2).cacheKey());
    }

    // The link column: a link only for an https address, written exactly so.
    void links_data() {
        // A QString column cannot hold an absent value, so "-" marks a document without a download
        // URL.
        QTest::addColumn<QString>("downloadUrl");  // "-": none
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("link");
        QTest::newRow("https") << "https://docs.example/a.pdf"
                               << "https://docs.example/a.pdf" << true;
        // The scheme test is exact: "HTTPS" shows its text but is not a link, even though URL
        // schemes are case-insensitive in general.
        QTest::newRow("scheme in capitals") << "HTTPS://docs.example/a.pdf"
                                            << "HTTPS://docs.example/a.pdf" << false;
        QTest::newRow("http") << "http://docs.example/a.pdf"
                              << "http://docs.example/a.pdf" << false;
        QTest::newRow("not a URL") << "see the portal"
                                   << "see the portal" << false;
        // Any non-https scheme, including javascript, is shown only as text.
        QTest::newRow("javascript") << "javascript:alert(1)"
                                    << "javascript:alert(1)" << false;
        // With no URL the cell's text is empty and there is no link.
        QTest::newRow("none") << "-"
                              << "" << false;
    }

    void links() {
        QFETCH(QString, downloadUrl);
        QFETCH(QString, text);
        QFETCH(bool, link);
        DocumentTableModel model;
        std::optional<std::string> url;
        if (downloadUrl != "-")
            url = downloadUrl.toStdString();
        model.setDocuments({"a"}, {{"a", doc("a", "a.pdf", url)}});
        QModelIndex cell = model.index(0, DocumentTableModel::LinkColumn);
        // The text is shown exactly as given, whether or not it counts as a link.
        QCOMPARE(model.data(cell).toString(), text);
        QCOMPARE(model.linkAt(cell).has_value(), link);
        // Underline is the visual mark of a link, so it appears exactly when linkAt has a value.
        QCOMPARE(model.data(cell, Qt::FontRole).value<QFont>().underline(), link);
        // The link column never carries an icon, even for a link.
        QCOMPARE(model.data(cell, Qt::DecorationRole).isValid(), false);
        if (link)
            QCOMPARE(model.linkAt(cell)->toString(), text);

        // A click opens the link in the browser, and only a link.
        LinkOpener opener;
        // Every scheme used in the rows is routed to the recorder, so a wrong open would be
        // counted rather than launching a browser.
        QDesktopServices::setUrlHandler("https", &opener, "open");
        QDesktopServices::setUrlHandler("http", &opener, "open");
        QDesktopServices::setUrlHandler("javascript", &opener, "open");
        // A real, exposed window is needed so visualRect gives on-screen positions for the
        // simulated clicks.
        ViewController w;
        w.documentModel()->setDocuments({"a"}, {{"a", doc("a", "a.pdf", url)}});
        w.show();
        QTableView* table = w.documentsTable();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The index is taken from the view's own model, which is the one visualRect works with.
        QModelIndex viewCell = table->model()->index(0, DocumentTableModel::LinkColumn);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                          table->visualRect(viewCell).center());
        // A click on a link cell opens it once; a click on a non-link cell opens nothing.
        QCOMPARE(opener.opened.size(), link ? 1 : 0);
        QModelIndex nameCell = table->model()->index(0, DocumentTableModel::NameColumn);
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                          table->visualRect(nameCell).center());
        // A click in the name column adds nothing, even on a row that has a link.
        QCOMPARE(opener.opened.size(), link ? 1 : 0);
        // The opener lives on this function's stack, so its handlers are removed before it is
        // destroyed and before the next row runs.
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("http");
        QDesktopServices::unsetUrlHandler("javascript");
    }

    // One row per identifier in the service's order, also for one without a
    // document (its cells stay empty); an identifier listed twice shows twice.
    void rowsFollowTheIdentifiers() {
        DocumentTableModel model;
        // "missing" has no entry in the map, and "b" is listed twice.
        model.setDocuments({"b", "missing", "a", "b"},
                           {{"a", doc("a", "first.pdf")}, {"b", doc("b", "second.txt")}});
        // Four identifiers give four rows, in two columns: name and link.
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.columnCount(), 2);
        QCOMPARE(model.data(model.index(0, 0)).toString(), QString("second.txt"));
        // A row without a document yields invalid values for display, icon and link, not empty
        // strings.
        QVERIFY(!model.data(model.index(1, 0)).isValid());
        QVERIFY(!model.data(model.index(1, 0), Qt::DecorationRole).isValid());
        QVERIFY(!model.data(model.index(1, 1)).isValid());
        QCOMPARE(model.data(model.index(2, 0)).toString(), QString("first.pdf"));
        // A present document's name cell has an icon.
        QVERIFY(model.data(model.index(2, 0), Qt::DecorationRole).isValid());
        // The duplicate identifier repeats the same document's row.
        QCOMPARE(model.data(model.index(3, 0)).toString(), QString("second.txt"));
    }

    // Service text is shown as it stands, never as markup.
    void serviceTextIsPlain() {
        ViewController w;
        // Plain text keeps service-supplied strings from being read as rich text.
        QCOMPARE(w.spNameLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(w.sessionIdLabel()->textFormat(), Qt::PlainText);
    }

    // The layout by mode: "SELECT_CERTIFICATE" and "TEST" lose the document
    // part and the window its height, with the top edge in place.
    void layoutByMode_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("documents");
        QTest::addColumn<QString>("okTitle");
        QTest::addColumn<QString>("qrTitle");
        QTest::addColumn<QString>("cancelTitle");
        QTest::newRow("select and sign") << "SELECT_CERTIFICATE_AND_SIGN" << true << "OK"
                                         << "Sign with mobile"
                                         << "Cancel";
        QTest::newRow("sign") << "SIGN" << true << "OK"
                              << "Sign with mobile"
                              << "Cancel";
        // A lowercase "sign" is not a known mode, and it lays out like the signing modes, with
        // documents shown.
        QTest::newRow("unknown mode") << "sign" << true << "OK"
                                      << "Sign with mobile"
                                      << "Cancel";
        // Certificate selection retitles OK and the QR code button and hides the document part.
        QTest::newRow("select certificate") << "SELECT_CERTIFICATE" << false << "Select certificate"
                                            << "Select certificate with mobile"
                                            << "Cancel";
        // "TEST" hides the documents and turns Cancel into Close.
        QTest::newRow("test") << "TEST" << false << "OK"
                              << "Sign with mobile"
                              << "Close";
    }

    void layoutByMode() {
        QFETCH(QString, mode);
        QFETCH(bool, documents);
        QFETCH(QString, okTitle);
        QFETCH(QString, qrTitle);
        QFETCH(QString, cancelTitle);
        // The distance as it stands when the part goes: in "TEST" the divider
        // has gone before.
        ViewController probe;
        // The probe is the same size as the measured window, so the distance found matches the
        // height that window loses.
        probe.resize(560, 460);
        if (mode == "TEST")
            probe.findChild<QWidget*>("divider")->hide();
        probe.show();
        QVERIFY(QTest::qWaitForWindowExposed(&probe));
        // d is the drop from the documents label to the progress indicator. For example, a label
        // at y=100 and an indicator at y=260 give d=160, so a 460-high window should end 300 high.
        const int d = probe.progressIndicator()->y() - probe.documentsLabel()->y();

        // The window is shown at a known place before the session arrives, so its geometry before
        // the change can be recorded.
        auto w = std::make_unique<ViewController>();
        w->resize(560, 460);
        w->move(100, 120);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QRect before = w->geometry();
        handSession(w.get(), mode.toStdString());
        QCOMPARE(w->documentsLabel()->isVisible(), documents);
        QCOMPARE(w->documentsTable()->isVisible(), documents);
        // The window shrinks from its bottom edge: the top stays where it was.
        QCOMPARE(w->geometry().top(), before.top());
        QCOMPARE(w->geometry().height(), documents ? before.height() : before.height() - d);
        QCOMPARE(w->okButton()->text(), okTitle);
        QCOMPARE(w->qrCodeButton()->text(), qrTitle);
        QCOMPARE(w->cancelButton()->text(), cancelTitle);
        const bool test = mode == "TEST";
        QCOMPARE(w->okButton()->isVisible(), !test);
        QCOMPARE(w->qrCodeButton()->isVisible(), !test);
        QCOMPARE(w->contextMenuButton()->isVisible(), !test);
        if (test) {
            // In "TEST" automatic close cannot apply, so the box is cleared and disabled.
            QVERIFY(!w->automaticallyCloseWindowBox()->isChecked());
            QVERIFY(!w->automaticallyCloseWindowBox()->isEnabled());
        }
        // Nothing can start before the session data has come.
        QVERIFY(!w->okButton()->isEnabled());
        QVERIFY(!w->qrCodeButton()->isEnabled());
        QVERIFY(!w->contextMenuButton()->isEnabled());
    }
};

QB_APP_TEST_MAIN(DocumentTableTest)
#include "test_document_table.moc"
