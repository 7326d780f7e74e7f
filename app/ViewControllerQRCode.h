#pragma once

#include <QDialog>
#include <QImage>
#include <QString>

#include <memory>
#include <string>

#include "session/SigningSession.h"

namespace Ui {
class ViewControllerQRCode;
}

namespace qb {

// What the QR-code view needs of the main window that opens it.
class ViewControllerQRCodeDelegate {
  public:
    virtual ~ViewControllerQRCodeDelegate() = default;

    // The window's own session, which the view shares and polls.
    virtual std::shared_ptr<SigningSession> qrCodeSession() const = 0;
    // Whether the window's box to close it automatically is ticked.
    virtual bool automaticallyCloseWindow() const = 0;
    // Called on the main thread once the view has closed after its polling
    // ended; the session's status and state then tell how it ended.
    virtual void qrCodeViewClosed() = 0;
};

// The text shown for a state code ("Main" table); empty for an unknown code.
QString qrCodeStateText(const std::string& code);

// How the main window goes on when the QR-code view has closed: it stays ready
// only when the status is "OK" and the service still waits for the window's
// first contribution ("WAITING_FOR_SIGNED_HASHES" in "SIGN",
// "WAITING_FOR_CERTIFICATE" in every other mode). Otherwise the session counts
// as finished elsewhere: nothing is posted, OK, the menu and the QR-code
// button are disabled, and the window closes at once (box on) or offers
// "Close" (box off).
enum class QrCodeViewEnd { StayReady, CloseWindow, OfferClose };
QrCodeViewEnd qrCodeViewEnd(const SigningSession& session, bool closeAutomatically);

// Shows a session's "esign:" URL as a QR code so that a mobile device can take
// the session over, and follows the session's state at the service until it is
// finished, the user cancels, or a state request fails; then it closes and
// tells its delegate. It lives on the GUI thread; the polling reaches it only
// through a weak reference and a hop to the GUI thread.
class ViewControllerQRCode : public QDialog {
    Q_OBJECT

  public:
    // The image is drawn with this many pixels per module and shown in a
    // square of kSide × kSide.
    static constexpr int kPixelsPerModule = 4;
    static constexpr int kSide = 200;

    explicit ViewControllerQRCode(QWidget* parent = nullptr);
    ~ViewControllerQRCode() override;

    // Opens the view window-modal on the window, which must be the delegate's
    // and outlive the view: stores the box state into the preference
    // "AutomaticallyCloseWindow", gives the view the delegate's session,
    // shows it and generates the code. The view deletes itself once closed.
    static ViewControllerQRCode* open(QWidget* window,
                                      ViewControllerQRCodeDelegate* windowDelegate);

    // The window's session (shared, not copied); before generateQRCode.
    void setRepresentedObject(std::shared_ptr<SigningSession> session);
    void setDelegate(ViewControllerQRCodeDelegate* newDelegate) { delegate = newDelegate; }

    // Builds and shows the code and starts the state polling; on a failure
    // shows why and leaves the view for Cancel to close.
    void generateQRCode();
    // Cancel: stops the polling after the reply under way, or closes the view
    // at once when no polling runs.
    void cancelPolling();

    // What the view shows.
    QString stateText() const;
    // The code as drawn (kPixelsPerModule per module, with its quiet zone);
    // null until generated.
    QImage qrCodeImage() const { return image_; }
    // The payload that the code holds; empty until generated.
    const std::string& payload() const { return payload_; }
    bool pollingStarted() const { return m_bStarted; }

  protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

  private:
    struct Shared;

    static void updateState(const std::shared_ptr<Shared>& shared, const std::string& code);
    static void sessionFinished(const std::shared_ptr<Shared>& shared,
                                const std::weak_ptr<SigningSession>& session);
    void cancelPressed();
    void showState();
    void closeView(bool tellDelegate);

    std::unique_ptr<Ui::ViewControllerQRCode> ui_;
    std::shared_ptr<SigningSession> signingSession;
    // The window that parents the view; it outlives the view.
    ViewControllerQRCodeDelegate* delegate = nullptr;
    // What the polling thread shares with the view, under its recursive lock.
    std::shared_ptr<Shared> shared_;
    QImage image_;
    std::string payload_;
    bool m_bStarted = false;  // GUI thread only
    bool closing_ = false;
};

}  // namespace qb
