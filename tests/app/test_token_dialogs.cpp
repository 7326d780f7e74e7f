// Signing on a SoftHSM2 token through the application's real dialogs, as the
// native core's bridges: the chooser on the GUI thread, the PIN dialog from
// the signing thread.
#include <QTableWidget>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/ApplicationUi.h"
#include "esign/SigningProviderPKCS11Flat.h"
#include "tests/app/support/AppTestMain.h"
#include "tests/app/support/DialogDriver.h"
#include "tests/fixtures/SignatureCheck.h"
#include "tests/fixtures/SoftHsmToken.h"
#include "tests/fixtures/TestPki.h"
#include "tests/fixtures/TokenSigner.h"

using namespace qb::test;

namespace {

const char* const kSha256 = "2.16.840.1.101.3.4.2.1";

// Built once on first call, so both test rows issue their certificates from the same CA.
const TestIdentity& ca() {
    static TestIdentity identity = makeCA("Dialog Token CA");
    return identity;
}

}  // namespace

class TokenDialogsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { qb::installApplicationUi(); }

    // Two rows: entering the PIN expects signHash to return 0, and cancelling expects 1, in which
    // case no signature is checked.
    void signsThroughTheDialogs_data() {
        QTest::addColumn<QString>("pinEnding");
        QTest::addColumn<int>("result");
        QTest::newRow("PIN entered") << "ok" << 0;
        QTest::newRow("PIN dialog cancelled") << "cancel" << 1;
    }

    void signsThroughTheDialogs() {
        QFETCH(QString, pinEnding);
        QFETCH(int, result);
        // Static, so both certificates are issued once for all rows, while a fresh token is built
        // and filled for each row.
        static const TestIdentity rsa = issueCert(ca(), KeyKind::RSA2048, "Token RSA");
        static const TestIdentity ec = issueCert(ca(), KeyKind::P256, "Token EC");
        SoftHsmToken token("Card #0001");
        token.addIdentity(rsa, "01", "rsa");
        token.addIdentity(ec, "02", "ec");
        TokenSigner signer = openTokenSigner(SoftHsmToken::kModulePath);
        QCOMPARE(SigningProviderPKCS11_isInitialized(signer.get()), 1);

        // The chooser lists the token's certificates in the byte order of their
        // texts; the user picks the EC one.
        std::vector<std::string> inOrder = {tokenPem(rsa), tokenPem(ec)};
        std::sort(inOrder.begin(), inOrder.end());
        // After sorting the two PEM texts, ecRow is 0 if the EC text sorts first and 1 otherwise;
        // the driver selects that row.
        const int ecRow = inOrder[0] == tokenPem(ec) ? 0 : 1;
        QStringList names;
        DialogDriver driver;
        // The expectation is queued before selectCertificate runs, because that call opens the
        // chooser and the driver acts on the dialog when it appears.
        driver.expect("esignCertificates")
            .inspect([&](QWidget* d) {
                auto* table = d->findChild<QTableWidget*>("certificates");
                for (int r = 0; r < table->rowCount(); ++r)
                    names << table->item(r, 0)->text();
            })
            .selectRow("certificates", ecRow)
            .press("okButton");
        // Called on the GUI thread; it returns 0 once the chooser is accepted with the EC row
        // selected.
        QCOMPARE(SigningProviderPKCS11_selectCertificate(signer.get(), 0, "[]"), 0);
        QVERIFY(driver.waitUntilDone());
        QCOMPARE(names.size(), 2);
        QCOMPARE(names[ecRow], QString("Token EC"));
        QCOMPARE(std::string(SigningProviderPKCS11_getCertificate(signer.get())), tokenPem(ec));

        QString target;
        // The PIN dialog is expected before signing starts; its target field is read so the token
        // label can be checked afterwards.
        auto& pin = driver.expect("esignPIN").read("target", &target);
        if (pinEnding == "ok")
            pin.fill("pin", QString::fromStdString(token.userPin())).press("okButton");
        else
            pin.press("cancelButton");
        const std::string hash = randomBytes(32);
        // Neither row expects -2, so a thread that never wrote a result fails the comparison.
        int signResult = -2;
        std::atomic<bool> finished{false};
        // Signing runs on its own thread because the PIN dialog is driven on the GUI thread, which
        // must keep processing events while signHash blocks.
        std::thread signing([&] {
            signResult =
                SigningProviderPKCS11_signHash(signer.get(), kSha256, base64(hash).c_str());
            finished = true;
        });
        QVERIFY(driver.waitUntilDone());
        // Waits up to 30 seconds for the thread to finish, so the join below returns at once.
        QVERIFY(QTest::qWaitFor([&] { return finished.load(); }, 30000));
        signing.join();
        // The PIN dialog names the token by its label padded to 32 characters.
        QCOMPARE(target, QString::fromStdString(padded32("Card #0001")));
        QCOMPARE(signResult, result);
        if (result == 0) {
            auto signature = decodeBase64Lines(SigningProviderPKCS11_getSignature(signer.get()));
            QVERIFY(signature);
            // The EC key did the signing, so the raw ECDSA signature must verify against the EC
            // identity's key over the same hash.
            QVERIFY(verifyRawEcdsa(ec.key.get(), hash, *signature));
        }
    }
};

QB_APP_TEST_MAIN(TokenDialogsTest)
#include "test_token_dialogs.moc"
