#pragma once

class QWidget;

// Asks, application-modally, whether to remove the service. True only for "Remove".
bool confirmRemoval(QWidget* parent);
