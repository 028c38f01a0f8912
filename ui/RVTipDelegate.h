// The item delegate of the wizard's lists: every tip is shown whole, its
// long lines wrapped to the screen, and a cell too narrow for its text has
// that text as its tip.
#ifndef RV_TIP_DELEGATE_H
#define RV_TIP_DELEGATE_H

#include <QString>
#include <QStyledItemDelegate>

class QFontMetrics;

// text with every line wider than width (in fm) broken into lines that fit:
// after the last blank that fits, else between two characters. Nothing of
// the text is dropped but the blanks a break takes.
QString wrapTipLines(const QString &text, const QFontMetrics &fm, int width);

class RVTipDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit RVTipDelegate(QObject *parent = nullptr);

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
};

#endif
