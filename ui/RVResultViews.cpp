/*
 * Selection changes, clicks and double clicks leave both views as signals, sent before the base
 * class handles the event where it is called at all. The move and double-click handlers don't pass
 * events on, so dragging extends no selection and a double click opens no editor.
 */
#include "ui/RVResultViews.h"

#include <QMouseEvent>

#include "ui/RVColumnFit.h"
#include "ui/RVTipDelegate.h"

RVTreeView::RVTreeView(QWidget *parent) : QTreeView(parent)
{
    // Without tracking, Qt sends moves only while a button is held, and lastMousePos would miss
    // plain hovering.
    setMouseTracking(true);
    setItemDelegate(new RVTipDelegate(this));
}

void RVTreeView::mouseMoveEvent(QMouseEvent *event)
{
    lastMousePos.x = event->pos().x();
    lastMousePos.y = event->pos().y();
}

void RVTreeView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->pos());
    QItemSelection selection;
    if (index.isValid())
        selection.select(index, index);
    // Clicking the folder already selected changes no selection, so the release reports it again;
    // a click off the rows sends two empty selections.
    emit folderChange(selection, selection);
    QTreeView::mouseReleaseEvent(event);
}

void RVTreeView::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    emit folderChange(selected, deselected);
    QTreeView::selectionChanged(selected, deselected);
}

RVTableView::RVTableView(QWidget *parent) : QTableView(parent)
{
    setMouseTracking(true);
    // Wrapped text in a row one line high shows only its first line: a name
    // broken at a blank, a date at its time.
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setItemDelegate(new RVTipDelegate(this));
    // Spare width goes to the names.
    columnFit = new RVColumnFit(this, 0);
}

void RVTableView::setRootIndex(const QModelIndex &index)
{
    QTableView::setRootIndex(index);
    fitColumns();
}

void RVTableView::fitColumns()
{
    columnFit->fit();
}

void RVTableView::mouseMoveEvent(QMouseEvent *event)
{
    lastMousePos.x = event->pos().x();
    lastMousePos.y = event->pos().y();
}

void RVTableView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Below the last row the index is invalid, and -1 is sent.
    emit tvSpread(indexAt(event->pos()).row());
}

void RVTableView::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    emit tvSelectionChange(selected, deselected);
    QTableView::selectionChanged(selected, deselected);
}
