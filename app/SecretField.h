#pragma once

#include <string>

class QLineEdit;

namespace qb {

// Moves the text of a secret field into out as UTF-8 and empties the field,
// overwriting the intermediate copies on the way.
void takeSecret(QLineEdit* field, std::string& out);

}  // namespace qb
