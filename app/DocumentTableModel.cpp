/*
 * Backs the main window's document table with two columns, built over a list of document ids and a
 * map of documents by id. Rows follow the id list, and each row looks its document up in the map.
 * The name column shows the name and a file-type icon from a cache shared across models. The link
 * column shows the download text and adds the link, underline and blue styling only when httpsLink
 * accepts it.
 */
#include "app/DocumentTableModel.h"

#include <QApplication>
#include <QBrush>
#include <QFont>
#include <QIcon>
#include <QMimeDatabase>
#include <QStyle>

#include "platform/Url.h"

namespace qb {

namespace {

// GUI thread only; the icons go with the last table.
std::shared_ptr<QHash<QString, QIcon>> sharedIcons() {
    // The weak pointer lets every live model share one cache; when the last model holding it is
    // destroyed, the cache goes and the next model starts a new one.
    static std::weak_ptr<QHash<QString, QIcon>> shared;
    auto icons = shared.lock();
    if (!icons) {
        icons = std::make_shared<QHash<QString, QIcon>>();
        shared = icons;
    }
    return icons;
}

}  // namespace

DocumentTableModel::DocumentTableModel(QObject* parent)
    : QAbstractTableModel(parent), icons_(sharedIcons()) {}

void DocumentTableModel::setDocuments(std::vector<std::string> documentIds,
                                      std::map<std::string, Document> documents) {
    // A reset rather than row signals, since ids and documents are both replaced wholesale.
    beginResetModel();
    documentIds_ = std::move(documentIds);
    documents_ = std::move(documents);
    endResetModel();
}

int DocumentTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(documentIds_.size());
}

int DocumentTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

const Document* DocumentTableModel::documentAt(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= documentIds_.size())
        return nullptr;
    // An id without an entry in the map yields null, and that row shows empty cells.
    auto it = documents_.find(documentIds_[static_cast<size_t>(row)]);
    return it == documents_.end() ? nullptr : &it->second;
}

std::string DocumentTableModel::pathExtension(const std::string& name) {
    // Examples: "a/b.tar.gz" gives "gz", "dir.x/readme" gives "", and ".profile" gives "profile".
    auto slash = name.find_last_of('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    auto dot = last.find_last_of('.');
    return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

QString DocumentTableModel::iconNameForDocument(const std::string& name) {
    static const QMimeDatabase db;
    const std::string ext = pathExtension(name);
    // Only a made-up file name with the same extension goes to the MIME database, so "report.pdf"
    // probes "document.pdf".
    QString probe = ext.empty() ? QStringLiteral("document")
                                : QStringLiteral("document.") + QString::fromStdString(ext);
    return db.mimeTypeForFile(probe, QMimeDatabase::MatchExtension).iconName();
}

QIcon DocumentTableModel::iconForDocument(const std::string& name) const {
    const QString iconName = iconNameForDocument(name);
    auto it = icons_->constFind(iconName);
    if (it != icons_->constEnd())
        return *it;
    QIcon fallback = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    // The result is cached under the icon name, so a theme that lacks the icon stores the file
    // fallback once.
    return *icons_->insert(iconName, QIcon::fromTheme(iconName, fallback));
}

std::optional<QUrl> DocumentTableModel::httpsLink(const std::string& text) {
    auto url = Url::parse(text);
    // Both parsers must accept the text: Url::parse supplies the scheme check, QUrl in strict mode
    // the form.
    if (!url || !url->scheme || *url->scheme != "https")
        return std::nullopt;
    QUrl qurl(QString::fromStdString(text), QUrl::StrictMode);
    if (!qurl.isValid())
        return std::nullopt;
    return qurl;
}

std::optional<QUrl> DocumentTableModel::linkAt(const QModelIndex& index) const {
    if (!index.isValid() || index.column() != LinkColumn)
        return std::nullopt;
    const Document* doc = documentAt(index.row());
    if (!doc || !doc->downloadUrl)
        return std::nullopt;
    return httpsLink(*doc->downloadUrl);
}

QVariant DocumentTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const Document* doc = documentAt(index.row());
    if (!doc)
        return {};
    if (index.column() == NameColumn) {
        if (role == Qt::DisplayRole)
            return QString::fromStdString(doc->name);
        if (role == Qt::DecorationRole)
            return iconForDocument(doc->name);
        return {};
    }
    if (index.column() == LinkColumn) {
        // The text is displayed even when it is not a link; only the link-only roles depend on
        // linkAt.
        const std::string text = doc->downloadUrl.value_or(std::string());
        auto link = linkAt(index);
        switch (role) {
            case Qt::DisplayRole:
                return QString::fromStdString(text);
            case LinkRole:
                return link ? QVariant(*link) : QVariant();
            case Qt::FontRole:
                if (link) {
                    QFont font = QApplication::font();
                    font.setUnderline(true);
                    return font;
                }
                return {};
            case Qt::ForegroundRole:
                return link ? QVariant(QBrush(Qt::blue)) : QVariant();
            default:
                return {};
        }
    }
    return {};
}

}  // namespace qb
