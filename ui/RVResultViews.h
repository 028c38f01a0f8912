// The result page's two views: they remember where the pointer last moved
// and report selections and double clicks to the page.
#ifndef RV_RESULT_VIEWS_H
#define RV_RESULT_VIEWS_H

#include <QItemSelection>
#include <QTableView>
#include <QTreeView>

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

signals:
    void tvSpread(int i);
    void tvSelectionChange(const QItemSelection &selected, const QItemSelection &deselected);

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;
};

#endif
