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

// The selected row, or -1 when none is selected.
int selectedRow(const QTableWidget* table);

}  // namespace qb
