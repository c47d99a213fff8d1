#pragma once
#include <QMainWindow>
class ZorvellApp : public QMainWindow { Q_OBJECT public: ZorvellApp() = default; };
