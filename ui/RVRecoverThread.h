// The worker thread of one copy: the ticked files of every result tree go
// below the state's recoverPath.
#ifndef RV_RVRECOVERTHREAD_H
#define RV_RVRECOVERTHREAD_H

#include <QThread>

class RVAppStatus;

class RVRecoverThread : public QThread {
    Q_OBJECT
public:
    explicit RVRecoverThread(RVAppStatus &status);

protected:
    void run() override;

private:
    RVAppStatus &mStatus;
};

#endif
