#pragma once

#include <QCoreApplication>
#include <QHash>
#include <QPair>
#include <QString>
#include <QTranslator>

namespace qb::test {

// A translation installed while it lives: the texts given for (table, key),
// every other key untranslated. It shows which texts the application looks up
// in which string table.
class StringTable : public QTranslator {
  public:
    explicit StringTable(QHash<QPair<QString, QString>, QString> texts) : texts_(std::move(texts)) {
        QCoreApplication::installTranslator(this);
    }
    ~StringTable() override { QCoreApplication::removeTranslator(this); }

    bool isEmpty() const override { return texts_.isEmpty(); }
    QString translate(const char* context, const char* sourceText, const char* = nullptr,
                      int = -1) const override {
        return texts_.value({QString::fromUtf8(context), QString::fromUtf8(sourceText)});
    }

  private:
    QHash<QPair<QString, QString>, QString> texts_;
};

}  // namespace qb::test
