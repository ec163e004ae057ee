#pragma once

#include <QApplication>
#include <QString>

namespace qtx {

// Application object of the toolkit's graphical programs; announces files that
// the program is asked to open.
class Application : public QApplication
{
    Q_OBJECT

public:
    Application(int& argc, char** argv);
    ~Application() override;

signals:
    void openFile(QString fileName);
};

} // namespace qtx
