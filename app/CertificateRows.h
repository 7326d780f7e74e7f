#pragma once

#include <QStringList>

#include <string>

class QTableWidget;

namespace qb {

// Writes one chooser row: the subject's common name in the first column, the
// issuer's in the second, then the further texts. A certificate that does not
// read, or a name without a common name, leaves its cell empty.
void setCertificateRow(QTableWidget* table, int row, const std::string& pem,
                       const QStringList& further = {});

// The selected row; when none is selected, -1 after telling the user so.
int selectedRow(const QTableWidget* table);

}  // namespace qb
