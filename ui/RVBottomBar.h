// The bottom bar of the frameless dialogs: version text and the
// customer-service contacts.
#ifndef RV_BOTTOM_BAR_H
#define RV_BOTTOM_BAR_H

#include <QString>
#include <QWidget>

class QLabel;
class RVPushButton;

class RVBottomBar : public QWidget
{
    Q_OBJECT

public:
    explicit RVBottomBar(QWidget *parent = nullptr);

public slots:
    // Opens the customer-service web page, when one is set.
    void goQQ();

protected:
    QLabel *versionLabel = nullptr;
    QLabel *phoneLabel = nullptr;
    QLabel *qqLabel = nullptr;
    RVPushButton *qqButton = nullptr;
};

#endif
