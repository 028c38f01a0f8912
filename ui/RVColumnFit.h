// Keeps the shown columns of a table as wide as their contents within the
// table's width, whenever the table is resized and when asked (its rows
// changed): what is spare goes to one column; when the contents are wider,
// the widest columns give up the difference, so that only the longest texts
// are cut.
#ifndef RV_COLUMN_FIT_H
#define RV_COLUMN_FIT_H

#include <QObject>

class QTableView;

class RVColumnFit : public QObject
{
    Q_OBJECT

public:
    // spare: the column that takes the width the contents leave.
    RVColumnFit(QTableView *view, int spare);

public slots:
    void fit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QTableView *view;
    QObject *viewport;
    int spare;
};

#endif
