#pragma once

#include <memory>

#include "app/CancellableSheet.h"

namespace Ui {
class esignWait;
}

namespace qb {

// The countdown sheet shown while a remote service asked the client to wait
// before it retries.
class esignWait : public CancellableSheet {
    Q_OBJECT

  public:
    explicit esignWait(QWidget* parent = nullptr);
    ~esignWait() override;

    // "N second(s) remaining", the text looked up in the string table "esignWait".
    void showRemaining(int seconds);

  private:
    std::unique_ptr<Ui::esignWait> ui;
};

}  // namespace qb
