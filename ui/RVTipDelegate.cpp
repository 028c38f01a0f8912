#include "ui/RVTipDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QToolTip>

// The tip label's own margins and frame beside its text, with some room for
// the rounding of widths summed character by character.
static int tipFrameWidth()
{
    return 2 * (1 + QApplication::style()->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth)) + 8;
}

// text with every line wider than width (in fm) broken into lines that fit:
// after the last blank that fits, else between two characters. Nothing of
// the text is dropped but the blanks a break takes.
static QString wrapTipLines(const QString &text, const QFontMetrics &fm, int width)
{
    QStringList out;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        QString rest = line;
        while (fm.horizontalAdvance(rest) > width) {
            QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, rest);
            int fit = 0;
            int blank = 0;
            int used = 0;
            for (int start = 0, end = characters.toNextBoundary(); end > 0;
                 start = end, end = characters.toNextBoundary()) {
                used += fm.horizontalAdvance(rest.mid(start, end - start));
                if (used > width && fit > 0)
                    break;
                fit = end;
                if (end > 1 && rest.at(end - 1).isSpace())
                    blank = end;
            }
            const int cut = blank > 0 ? blank : fit;
            QString head = rest.left(cut);
            while (blank > 0 && head.size() > 1 && head.back().isSpace())
                head.chop(1);
            out << head;
            rest = rest.mid(cut);
        }
        out << rest;
    }
    return out.join(QLatin1Char('\n'));
}

RVTipDelegate::RVTipDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

bool RVTipDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                              const QModelIndex &index)
{
    if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QString tip = index.data(Qt::ToolTipRole).toString();
    if (tip.isEmpty()) {
        // Its text on one line, as wide as it is.
        QStyleOptionViewItem cell = option;
        cell.features &= ~QStyleOptionViewItem::WrapText;
        if (sizeHint(cell, index).width() > option.rect.width())
            tip = index.data(Qt::DisplayRole).toString();
    }
    if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return false;
    }
    const QScreen *screen = QGuiApplication::screenAt(event->globalPos());
    if (screen == nullptr)
        screen = QGuiApplication::primaryScreen();
    if (screen != nullptr)
        tip = wrapTipLines(tip, QFontMetrics(QToolTip::font()), screen->geometry().width() - tipFrameWidth());
    // The tips here are plain text, found names among them: one that starts
    // like a tag would be taken for rich text and shown other than it reads.
    if (Qt::mightBeRichText(tip))
        tip = QStringLiteral("<p style=\"white-space:pre\">") +
              tip.toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) + QStringLiteral("</p>");
    const QRect cell = view->visualRect(index);
    QToolTip::showText(event->globalPos(), tip, view,
                       QRect(view->viewport()->mapToGlobal(cell.topLeft()), cell.size()));
    return true;
}
