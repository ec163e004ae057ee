#pragma once

#include <QGridLayout>

class QButtonGroup;

// The four install modes as one self-contained group of radio buttons; tells its
// owner the chosen mode through changed(). Starts at INSTALL.
class CSelMode : public QGridLayout
{
    Q_OBJECT

public:
    CSelMode();

    QButtonGroup* group = nullptr;

signals:
    void changed(int mode);

private slots:
    void modeChanged(int id);
};
