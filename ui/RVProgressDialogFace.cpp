/*
 * Lays out a label above a framed progress bar and paints a picture, stretched to the widget's
 * size, behind them. The dialog creates this widget, hands it to RVDialog as its content and turns
 * resizing off.
 */
#include "ui/RVProgressDialogFace.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QVBoxLayout>

RVProgressWidget::RVProgressWidget(QWidget *parent) : QWidget(parent)
{
    progressBar = new QProgressBar(this);
    label = new QLabel(this);
    QGroupBox *frame = new QGroupBox(this);
    QHBoxLayout *frameLayout = new QHBoxLayout(frame);
    frameLayout->addWidget(progressBar);
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(frame);
    background = QPixmap(imagePrefix + "boxbk.png");
}

void RVProgressWidget::paintEvent(QPaintEvent *)
{
    // Without a picture only the background is missing; the label and the bar paint themselves.
    if (background.isNull())
        return;
    QPainter painter(this);
    painter.drawPixmap(rect(), background.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

RVProgressDialogFace::RVProgressDialogFace(QWidget *parent) : RVDialog(parent)
{
    widget = new RVProgressWidget(this);
    setContentWidget(widget);
    setResizable(false);
}
