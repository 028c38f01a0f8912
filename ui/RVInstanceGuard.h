// The single-instance guard of the program.
#ifndef RV_INSTANCE_GUARD_H
#define RV_INSTANCE_GUARD_H

#include <QString>

// True unless another process holds the lock of name (the application name
// by default). When no lock can be made at all the program starts anyway,
// and says so on standard error: a broken guard never blocks every start.
bool isFirstInstance(const QString &name = QString());

// Gives up the lock that isFirstInstance took, if it took one: a new start
// runs from then on, even while this process still ends.
void releaseInstanceLock();

#endif
