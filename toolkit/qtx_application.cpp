/*
 * Derives the toolkit's QApplication, passing the command-line arguments straight through.
 */
#include "toolkit/qtx_application.h"

namespace qtx {

Application::Application(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

Application::~Application() = default;

} // namespace qtx
