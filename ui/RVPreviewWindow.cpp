/*
 * Shows a file's preview either as a centred picture or as the label's text, in a panel fixed at
 * 300 by 200 pixels. A picture wins while one is set; showText drops it, and the next paint then
 * falls back to QLabel. Painting reads and shrinks the picture under the window's mutex.
 */
#include "ui/RVPreviewWindow.h"

#include <QMutexLocker>
#include <QPainter>
#include <QVBoxLayout>

RVPreviewWidget::RVPreviewWidget(RVPreviewWindow *window, QWidget *parent) : QLabel(parent), mWindow(window)
{
    setStyleSheet(QStringLiteral("background-color: #FFFFFF"));
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMargin(10);
}

void RVPreviewWidget::setPicture(const QImage &newPicture)
{
    picture = newPicture;
}

void RVPreviewWidget::showText(const QString &text)
{
    if (!text.isEmpty())
        setText(text);
    picture = QImage();
}

void RVPreviewWidget::paintEvent(QPaintEvent *event)
{
    QImage shown;
    {
        QMutexLocker lock(&mWindow->mutex);
        if (!picture.isNull()) {
            // It only ever shrinks, keeping the proportions: in a label of 300 x 170 a 600 x 400
            // picture becomes 300 x 200, then 255 x 170. The result replaces the original, so
            // later paints need no scaling.
            if (width() < picture.width())
                picture = picture.scaledToWidth(width(), Qt::FastTransformation);
            if (height() < picture.height())
                picture = picture.scaledToHeight(height(), Qt::FastTransformation);
        }
        // QImage shares its data, so this copy is cheap and the drawing runs without the lock.
        shown = picture;
    }
    if (shown.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.drawImage((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown);
}

RVPreviewWindow::RVPreviewWindow(QWidget *parent) : QWidget(parent), previewReady(false)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    setStyleSheet(QStringLiteral("border: 1px groove blue ; border-radius: 1px"));
    headerLabel = new QLabel(this);
    headerLabel->setStyleSheet(QStringLiteral("background-color: #70E1FF"));
    headerLabel->setFixedHeight(30);
    headerLabel->setText(QStringLiteral("<center>文件预览</center>"));
    previewWidget = new RVPreviewWidget(this, this);
    QVBoxLayout *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(headerLabel);
    layout->addWidget(previewWidget, 1);
    setFixedSize(300, 200);
}
