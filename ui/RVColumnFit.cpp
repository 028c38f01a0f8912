#include "ui/RVColumnFit.h"

#include <QEvent>
#include <QHeaderView>
#include <QTableView>

#include <algorithm>
#include <vector>

RVColumnFit::RVColumnFit(QTableView *view, int spare)
    : QObject(view), view(view), viewport(view->viewport()), spare(spare)
{
    viewport->installEventFilter(this);
}

bool RVColumnFit::eventFilter(QObject *watched, QEvent *event)
{
    // Events come while the view is taken down too: nothing of it is asked
    // but for a resize.
    if (event->type() == QEvent::Resize && watched == viewport)
        fit();
    return QObject::eventFilter(watched, event);
}

void RVColumnFit::fit()
{
    QHeaderView *header = view->horizontalHeader();
    // QTableView hides the size hint its base class offers.
    const QAbstractItemView *contents = view;
    const int available = view->viewport()->width();
    std::vector<int> columns;
    std::vector<int> wanted;
    for (int c = 0; c < header->count(); c++) {
        if (header->isSectionHidden(c))
            continue;
        columns.push_back(c);
        wanted.push_back(std::max(contents->sizeHintForColumn(c), header->sectionSizeHint(c)));
    }
    if (columns.empty() || available <= 0)
        return;
    int total = 0;
    for (const int w : wanted)
        total += w;
    if (total > available) {
        // The widest columns are cut to one width, the largest that fits.
        std::vector<int> sorted = wanted;
        std::sort(sorted.begin(), sorted.end());
        int below = 0;
        int cap = available / static_cast<int>(sorted.size());
        for (size_t i = 0; i < sorted.size(); i++) {
            const int left = static_cast<int>(sorted.size() - i);
            if (below + sorted[i] * left > available) {
                cap = (available - below) / left;
                break;
            }
            below += sorted[i];
        }
        total = 0;
        for (int &w : wanted) {
            w = std::min(w, cap);
            total += w;
        }
    }
    // What rounding or the contents leave goes to the spare column, or to
    // the last one shown when that one is hidden.
    size_t taker = columns.size() - 1;
    for (size_t i = 0; i < columns.size(); i++)
        if (columns[i] == spare)
            taker = i;
    wanted[taker] += available - total;
    for (size_t i = 0; i < columns.size(); i++)
        if (header->sectionSize(columns[i]) != wanted[i])
            header->resizeSection(columns[i], wanted[i]);
}
