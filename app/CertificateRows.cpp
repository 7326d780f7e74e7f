/*
 * Fills rows of a certificate chooser table and reads its selected row.
 */
#include "app/CertificateRows.h"

#include <QItemSelectionModel>
#include <QTableWidget>

#include "certificates/Certificate.h"
#include "platform/MessageBox.h"

namespace qb {

void setCertificateRow(QTableWidget* table, int row, const std::string& pem,
                       const QStringList& further) {
    QStringList texts;
    texts << QString::fromStdString(commonNameOfCertificate(pem, 0))
          << QString::fromStdString(commonNameOfCertificate(pem, 1)) << further;
    // Texts beyond the table's column count are dropped, and columns past the texts keep their old
    // items.
    for (int column = 0; column < texts.size() && column < table->columnCount(); ++column)
        table->setItem(row, column, new QTableWidgetItem(texts[column]));
}

int selectedRow(const QTableWidget* table) {
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    if (rows.isEmpty()) {
        MessageBox::show("No certifcate selected!");
        return -1;
    }
    // With several rows selected, the first one the selection model lists is returned.
    return rows.first().row();
}

}  // namespace qb
