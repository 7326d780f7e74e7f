// The certificate chooser, its certificate viewer and the store's identity
// chooser: rows and names, the "No certifcate selected!" alert, and the text or
// index handed back.
#include <QAbstractButton>
#include <QHeaderView>
#include <QTableWidget>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ApplicationUi.h"
#include "app/esignCertificates.h"
#include "certificates/IdentityChooser.h"
#include "esign/DialogBridges.h"
#include "esign/Encoding.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/app/support/DialogDriver.h"
#include "tests/fixtures/CertEdit.h"
#include "tests/fixtures/TestPki.h"
#include "tests/fixtures/TokenSigner.h"

using namespace qb::test;
using Rows = QList<QStringList>;

namespace {

// Built on the first call and shared by every test, so every issued certificate has "Chooser Test
// CA" as its issuer common name, as the expected rows show.
const TestIdentity& ca() {
    static TestIdentity identity = makeCA("Chooser Test CA");
    return identity;
}

// Each call issues a new P-256 certificate under the shared CA, so two calls with the same name
// still give two different identities.
TestIdentity person(const std::string& name) {
    return issueCert(ca(), KeyKind::P256, name);
}

// Every cell of the named table, row by row.
Rows tableRows(QWidget* dialog) {
    // A missing item yields an empty string, so every row has one entry per column. A certificate
    // without a subject common name therefore still reads as {"", "Chooser Test CA"}.
    auto* table = dialog->findChild<QTableWidget*>("certificates");
    Rows rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < table->columnCount(); ++c)
            cells << (table->item(r, c) ? table->item(r, c)->text() : QString());
        rows << cells;
    }
    return rows;
}

// The columns before the last that are narrower than their names, header
// included: a name cut short or wrapped onto a second line.
QList<int> narrowColumns(QWidget* dialog) {
    auto* widget = dialog->findChild<QTableWidget*>("certificates");
    // The view's size hint of a column is public on the base class only.
    const QAbstractItemView* table = widget;
    const QHeaderView* header = widget->horizontalHeader();
    QList<int> narrow;
    for (int c = 0; c + 1 < header->count(); ++c) {
        // A column counts as narrow when its width is below the larger of its content hint and
        // header hint. For example, a section of 80 with a content hint of 120 and a header hint
        // of 60 is narrow.
        if (header->sectionSize(c) <
            std::max(table->sizeHintForColumn(c), header->sectionSizeHint(c)))
            narrow << c;
    }
    return narrow;
}

// Drops every carriage return, so CRLF text becomes LF-only text. The chooser test then passes
// this LF form and expects exactly that text back.
std::string withLf(std::string pem) {
    std::string out;
    for (char c : pem) {
        if (c != '\r')
            out += c;
    }
    return out;
}

// Splits the hex into pairs joined by colons, so "0A1B2C" becomes "0A:1B:2C". This is the form the
// viewer's fingerprint fields are compared against.
QString colonHex(const std::string& hex) {
    QStringList pairs;
    for (size_t i = 0; i < hex.size(); i += 2)
        pairs << QString::fromStdString(hex.substr(i, 2));
    return pairs.join(':');
}

}  // namespace

class ChoosersTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { qb::installApplicationUi(); }

    // Rows in the order given, subject and issuer common names, and the
    // chosen text exactly as it was passed in.
    void choosesByRowAndReturnsTheTextAsGiven_data() {
        // Which row the driver selects before pressing OK. It is also the index into the PEM list
        // that the result must equal.
        QTest::addColumn<int>("row");
        QTest::newRow("first") << 0;
        QTest::newRow("second, LF line ends") << 1;
        QTest::newRow("unreadable text") << 2;
        QTest::newRow("no common name") << 3;
        QTest::newRow("identical to the first") << 4;
    }

    void choosesByRowAndReturnsTheTextAsGiven() {
        QFETCH(int, row);
        // These identities are static, so they are made once and reused across the data rows
        // instead of being reissued for each row.
        static const TestIdentity zed = person("Zed Signer");
        static const TestIdentity anna = person("Anna Katharina Signer");
        // The removed subject common-name entry is handed back by X509_NAME_delete_entry, and the
        // caller frees it. The edited certificate is then set under the CA again, so its issuer
        // column is still filled.
        static const TestIdentity noName = editCert(person("unnamed"), ca(), [](X509* cert) {
            X509_NAME* name = X509_get_subject_name(cert);
            X509_NAME_ENTRY_free(
                X509_NAME_delete_entry(name, X509_NAME_get_index_by_NID(name, NID_commonName, -1)));
        });
        // Entry 1 is LF-only with an extra trailing newline. Entry 2 has a body that is not base64
        // and shows as two empty cells. Entry 4 is the same text as entry 0 and still gets its own
        // row.
        const std::vector<std::string> pems = {
            tokenPem(zed),
            withLf(tokenPem(anna)) + "\n",
            "-----BEGIN CERTIFICATE-----\r\nnot base64\r\n-----END CERTIFICATE-----\r\n",
            tokenPem(noName),
            tokenPem(zed),
        };

        Rows rows;
        QList<int> narrow;
        DialogDriver driver;
        // Expectations must be queued before showModal, because showModal blocks until the dialog
        // ends. The inspect step reads the table before the row is selected.
        driver.expect("esignCertificates")
            .inspect([&](QWidget* d) {
                rows = tableRows(d);
                narrow = narrowColumns(d);
            })
            .selectRow("certificates", row)
            .press("okButton");
        std::optional<std::string> chosen = qb::esignCertificates::showModal(pems);
        QVERIFY(driver.waitUntilDone());

        const Rows expected = {{"Zed Signer", "Chooser Test CA"},
                               {"Anna Katharina Signer", "Chooser Test CA"},
                               {"", ""},
                               {"", "Chooser Test CA"},
                               {"Zed Signer", "Chooser Test CA"}};
        QCOMPARE(rows, expected);
        QCOMPARE(narrow, QList<int>());
        QVERIFY(chosen);
        // The returned text must match byte for byte, line ends included, the entry at the
        // selected index.
        QVERIFY(*chosen == pems[size_t(row)]);
    }

    // Without a selected row OK and show-certificate only alert; the dialog
    // stays until Cancel, Esc or its window's close, which return nothing.
    void nothingIsChosenWithoutTheUser_data() {
        QTest::addColumn<int>("certificates");
        QTest::addColumn<QString>("ending");
        QTest::newRow("empty list, Cancel") << 0 << "cancel";
        QTest::newRow("one certificate, Cancel") << 1 << "cancel";
        QTest::newRow("one certificate, Esc") << 1 << "escape";
        QTest::newRow("one certificate, window closed") << 1 << "close";
    }

    void nothingIsChosenWithoutTheUser() {
        QFETCH(int, certificates);
        QFETCH(QString, ending);
        std::vector<std::string> pems;
        for (int i = 0; i < certificates; ++i)
            pems.push_back(tokenPem(person("Only One")));

        QString okAlert, showAlert;
        // Starts at -1 so that, in the empty-list row, a dialog that was never inspected does not
        // pass the comparison with zero.
        int rowCount = -1;
        DialogDriver driver;
        driver.expect("esignCertificates")
            .inspect([&](QWidget* d) { rowCount = tableRows(d).size(); })
            .press("okButton");
        // The expectations run in order. OK with no row raises the alert, dismissing it returns to
        // the chooser, and show-certificate raises the same alert again.
        driver.expect("MessageBox").readAlert(&okAlert).press("okButton");
        driver.expect("esignCertificates").press("showCertificateButton");
        driver.expect("MessageBox").readAlert(&showAlert).press("okButton");
        auto& last = driver.expect("esignCertificates");
        if (ending == "cancel")
            last.press("cancelButton");
        else if (ending == "escape")
            last.pressEscape();
        else
            last.closeWindow();
        std::optional<std::string> chosen = qb::esignCertificates::showModal(pems);
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(rowCount, certificates);
        // Both alerts are compared with this exact text, spelling included.
        QCOMPARE(okAlert, QString("No certifcate selected!"));
        QCOMPARE(showAlert, QString("No certifcate selected!"));
        QVERIFY(!chosen);
    }

    // The viewer shows the selected certificate read-only and returns to the
    // chooser; for unreadable text it does not open at all.
    void viewerShowsTheCertificate() {
        CertOptions options;
        options.commonName = "Viewer Tëst";
        options.organization = "Quillbarrow Test";
        options.serialHex = "0A1B2C3D4E5F";
        // These two key-usage bits are expected back in the viewer as "digitalSignature,
        // nonRepudiation".
        options.keyUsage = 0x80u | 0x40u;
        const TestIdentity id = issueCert(ca(), options);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The SHA-256 digest is computed here to check the viewer's second fingerprint field. The
        // SHA-1 field is checked against the fixture's fingerprintHex.
        QVERIFY(X509_digest(id.cert.get(), EVP_sha256(), digest, &length) == 1);
        const std::string sha256 = esign::toHex(digest, length, false);

        QString subject, issuer, serial, notBefore, notAfter, usage, sha1Text, sha256Text;
        DialogDriver driver;
        // Row 1 holds the readable certificate and opens the viewer. After Close, row 0 with its
        // unreadable "AAAA" body is tried, and the next expectation is the chooser again rather
        // than a viewer.
        driver.expect("esignCertificates")
            .selectRow("certificates", 1)
            .press("showCertificateButton");
        driver.expect("CertificateViewer")
            .read("subject", &subject)
            .read("issuer", &issuer)
            .read("serialNumber", &serial)
            .read("notBefore", &notBefore)
            .read("notAfter", &notAfter)
            .read("keyUsage", &usage)
            .read("sha1Fingerprint", &sha1Text)
            .read("sha256Fingerprint", &sha256Text)
            .press("closeButton");
        // Unreadable text: no viewer, the chooser stays.
        driver.expect("esignCertificates")
            .selectRow("certificates", 0)
            .press("showCertificateButton");
        driver.expect("esignCertificates").selectRow("certificates", 1).press("okButton");
        std::optional<std::string> chosen = qb::esignCertificates::showModal(
            {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", tokenPem(id)});
        QVERIFY(driver.waitUntilDone());

        QCOMPARE(subject, QString::fromUtf8("CN=Viewer Tëst,O=Quillbarrow Test"));
        QCOMPARE(issuer, QString("CN=Chooser Test CA,O=Quillbarrow Test"));
        QCOMPARE(serial, QString("0A1B2C3D4E5F"));
        // Both dates are compared as text, so this ordering holds only while they share one
        // format.
        QVERIFY(notBefore.endsWith(" UTC"));
        QVERIFY(notAfter > notBefore);
        QCOMPARE(usage, QString("digitalSignature, nonRepudiation"));
        QCOMPARE(sha1Text, colonHex(id.fingerprintHex()));
        QCOMPARE(sha256Text, colonHex(sha256));
        QCOMPARE(chosen, std::optional<std::string>(tokenPem(id)));
    }

    // The native core's chooser runs the dialog from its thread.
    void nativeChooserFromAWorker() {
        const std::vector<std::string> pems = {tokenPem(person("Worker One")),
                                               tokenPem(person("Worker Two"))};
        DialogDriver driver;
        driver.expect("esignCertificates").selectRow("certificates", 1).press("okButton");
        // The second call is cancelled, so the chooser reports false and leaves its output string
        // untouched.
        driver.expect("esignCertificates").press("cancelButton");
        std::string chosen = "before";
        std::string kept = "kept";
        // The second flag starts true and the first starts false, so each assertion proves the
        // call actually set its value. "before" is replaced on success, and "kept" must survive
        // the cancel.
        bool first = false, second = true;
        // The chooser runs on its own thread, while waitUntilDone on the GUI thread keeps the
        // event loop running the dialog. The thread is joined only after the driver is done.
        std::thread worker([&] {
            first = esign::chooseCertificate(pems, 0, chosen);
            second = esign::chooseCertificate(pems, 0, kept);
        });
        QVERIFY(driver.waitUntilDone());
        worker.join();
        QVERIFY(first);
        QCOMPARE(chosen, pems[1]);
        QVERIFY(!second);
        QCOMPARE(kept, std::string("kept"));
    }

    // The store's chooser: identities with their tokens, the first selected.
    void identityChooser_data() {
        QTest::addColumn<int>("select");  // -1: leave the first selected
        QTest::addColumn<QString>("ending");
        QTest::addColumn<int>("result");  // -1: nothing
        QTest::newRow("OK on the preselected first") << -1 << "ok" << 0;
        QTest::newRow("OK on the second") << 1 << "ok" << 1;
        QTest::newRow("Cancel") << 1 << "cancel" << -1;
        QTest::newRow("window closed") << -1 << "close" << -1;
    }

    void identityChooser() {
        QFETCH(int, select);
        QFETCH(QString, ending);
        QFETCH(int, result);
        qb::IdentityChooserRequest request;
        request.message = "Please, select certificate!";
        request.alternateButtonTitle = "Cancel";
        request.defaultButtonTitle = "OK";
        // Each identity pairs a PEM with its token name, which appears as the table's third
        // column.
        request.identities = {{tokenPem(person("Store One")), "NSS Certificate DB"},
                              {tokenPem(person("Store Two")), "Card #0001"}};

        Rows rows;
        QList<int> narrow;
        QString message, okTitle, cancelTitle;
        DialogDriver driver;
        // The expectation is kept by reference so the optional selection and the ending can be
        // appended to it below.
        auto& expectation = driver.expect("IdentityChooserDialog")
                                .inspect([&](QWidget* d) {
                                    rows = tableRows(d);
                                    narrow = narrowColumns(d);
                                })
                                .read("message", &message)
                                .read("okButton", &okTitle)
                                .read("cancelButton", &cancelTitle);
        // With -1 no row is selected, so OK returns index 0 of the preselected first row.
        if (select >= 0)
            expectation.selectRow("certificates", select);
        if (ending == "ok")
            expectation.press("okButton");
        else if (ending == "cancel")
            expectation.press("cancelButton");
        else
            expectation.closeWindow();

        // The returned chooser is checked for emptiness before it is called with the request.
        qb::IdentityChooser chooser = qb::identityChooser();
        QVERIFY(chooser);
        std::optional<std::size_t> chosen = chooser(request);
        QVERIFY(driver.waitUntilDone());
        const Rows expected = {{"Store One", "Chooser Test CA", "NSS Certificate DB"},
                               {"Store Two", "Chooser Test CA", "Card #0001"}};
        QCOMPARE(rows, expected);
        QCOMPARE(narrow, QList<int>());
        QCOMPARE(message, QString("Please, select certificate!"));
        QCOMPARE(okTitle, QString("OK"));
        QCOMPARE(cancelTitle, QString("Cancel"));
        // A negative expected result means Cancel or closing the window, both of which must return
        // no index.
        if (result < 0)
            QVERIFY(!chosen);
        else
            QCOMPARE(chosen, std::optional<std::size_t>(size_t(result)));
    }
};

// The macro supplies the test program's entry point for this test class.
QB_APP_TEST_MAIN(ChoosersTest)
#include "test_choosers.moc"
