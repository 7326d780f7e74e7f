#pragma once

#include <memory>
#include <string>

#include "app/CancellableSheet.h"

namespace Ui {
class esignTapVouch;
}

namespace qb {

// The approval sheet shown while a remote service waits for the user's
// approval in the mobile app: the app's logo and the secure identifier to
// compare with the one the app shows.
class esignTapVouch : public CancellableSheet {
    Q_OBJECT

  public:
    // The label reads its own text, a blank and the identifier.
    explicit esignTapVouch(const std::string& strSecureID, QWidget* parent = nullptr);
    ~esignTapVouch() override;

  private:
    std::unique_ptr<Ui::esignTapVouch> ui;
};

}  // namespace qb
