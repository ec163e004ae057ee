#pragma once

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qtx {

// Modal "Proxy settings" dialog. It starts from the application-wide proxy, and "apply"
// replaces that proxy and accepts; it stores nothing itself (the caller does).
class ProxyDialog : public QDialog
{
    Q_OBJECT

public:
    explicit ProxyDialog(QWidget* parent = nullptr);
    ~ProxyDialog() override;

    QLabel* hostLabel = nullptr;
    QLabel* portLabel = nullptr;
    QLabel* schemeLabel = nullptr;
    QLabel* userLabel = nullptr;
    QLabel* passwordLabel = nullptr;
    QComboBox* typeCombo = nullptr;
    QLineEdit* hostEdit = nullptr;
    QSpinBox* portSpin = nullptr;
    QLineEdit* userEdit = nullptr;
    QLineEdit* passwordEdit = nullptr;
    QCheckBox* authBox = nullptr;
    QPushButton* applyButton = nullptr;
    QPushButton* cancelButton = nullptr;

private slots:
    void show_authentification();
    void proxy_changed();
    void proxy_changed(int port);
    void apply();

private:
    void setupDialog();
    void fillFromApplicationProxy();
    int currentType() const;
};

} // namespace qtx
