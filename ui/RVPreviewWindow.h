// The small panel over the result page's file table that shows the preview
// of the selected file: a header and a label that shows a picture scaled to
// fit, or the text preview.
#ifndef RV_PREVIEW_WINDOW_H
#define RV_PREVIEW_WINDOW_H

#include <QImage>
#include <QLabel>
#include <QMutex>
#include <QString>
#include <QWidget>

class RVPreviewWindow;

class RVPreviewWidget : public QLabel
{
public:
    explicit RVPreviewWidget(RVPreviewWindow *window, QWidget *parent = nullptr);

    // Callers hold the window's mutex.
    void setPicture(const QImage &newPicture);
    // Sets the text when it is not empty; drops the picture in any case.
    void showText(const QString &text);
    bool hasPicture() const { return !picture.isNull(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    RVPreviewWindow *mWindow;
    QImage picture;
};

class RVPreviewWindow : public QWidget
{
public:
    explicit RVPreviewWindow(QWidget *parent = nullptr);

    QLabel *headerLabel;
    RVPreviewWidget *previewWidget;
    // The three are shared with the preview thread: touch them only under
    // mutex, each access in its own short lock.
    bool previewReady;
    QString pendingText;
    QMutex mutex;
};

#endif
