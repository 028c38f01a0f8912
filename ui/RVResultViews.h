// The result page's two views: they remember where the pointer last moved
// and report selections and double clicks to the page. Their tips are
// shown whole; the table's columns fit its contents within its width.
#ifndef RV_RESULT_VIEWS_H
#define RV_RESULT_VIEWS_H

#include <QItemSelection>
#include <QTableView>
#include <QTreeView>

class RVColumnFit;

struct RVMousePos {
    int x = 0;
    int y = 0;
};

class RVTreeView : public QTreeView
{
    Q_OBJECT

public:
    explicit RVTreeView(QWidget *parent = nullptr);
    RVMousePos lastMousePos;

signals:
    void folderChange(const QItemSelection &selected, const QItemSelection &deselected);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;
};

class RVTableView : public QTableView
{
    Q_OBJECT

public:
    explicit RVTableView(QWidget *parent = nullptr);
    RVMousePos lastMousePos;

    // Shows the rows below index, the columns fitted to them.
    void setRootIndex(const QModelIndex &index) override;
    // Fits the columns to the rows shown.
    void fitColumns();

signals:
    void tvSpread(int i);
    void tvSelectionChange(const QItemSelection &selected, const QItemSelection &deselected);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;

private:
    RVColumnFit *columnFit;
};

#endif
