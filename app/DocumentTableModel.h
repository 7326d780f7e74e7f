#pragma once

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "session/Document.h"

namespace qb {

// The document table of the main window: one row per document identifier in
// the service's order; the name with the icon of its file type, then the
// download link. Only an https address is a link.
class DocumentTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { NameColumn = 0, LinkColumn = 1 };
    // The link of a cell of the link column, as a QUrl; absent when the cell
    // holds no https address.
    static constexpr int LinkRole = Qt::UserRole + 1;

    explicit DocumentTableModel(QObject* parent = nullptr);

    // Replaces what the table shows.
    void setDocuments(std::vector<std::string> documentIds,
                      std::map<std::string, Document> documents);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The address to open for a click on the cell; absent unless the cell is
    // a download link with the scheme exactly "https".
    std::optional<QUrl> linkAt(const QModelIndex& index) const;

    // The text after the last full stop of the name's last path component;
    // empty when there is none.
    static std::string pathExtension(const std::string& name);
    // The icon-theme name for a file of that name, by the MIME type of its
    // extension alone (the file itself is never looked at).
    static QString iconNameForDocument(const std::string& name);
    // An https address as QUrl; nothing for any other text.
    static std::optional<QUrl> httpsLink(const std::string& text);

  private:
    const Document* documentAt(int row) const;
    // The icon of the document's file type, made once.
    QIcon iconForDocument(const std::string& name) const;

    std::vector<std::string> documentIds_;
    std::map<std::string, Document> documents_;
    // By icon name, shared by every table that exists: each paint asks again,
    // and a new icon each time would fill Qt's pixmap cache with copies.
    std::shared_ptr<QHash<QString, QIcon>> icons_;
};

}  // namespace qb
