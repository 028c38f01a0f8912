// The item delegate of the wizard's lists: every tip is shown whole, its
// long lines wrapped to the screen, and a cell too narrow for its text has
// that text as its tip.
#ifndef RV_TIP_DELEGATE_H
#define RV_TIP_DELEGATE_H

#include <QStyledItemDelegate>

class RVTipDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit RVTipDelegate(QObject *parent = nullptr);

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;
};

#endif
