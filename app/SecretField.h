#pragma once

#include <string>

class QDialog;
class QLineEdit;

namespace qb {

// Moves the text of a secret field into out as UTF-8 and empties the field,
// overwriting the intermediate copies on the way.
void takeSecret(QLineEdit* field, std::string& out);

// Whenever the dialog ends, however it ends, the secret still in the field is
// overwritten and the field emptied: a cancelled secret is not left behind.
void wipeSecretWhenDone(QDialog* dialog, QLineEdit* field);

}  // namespace qb
