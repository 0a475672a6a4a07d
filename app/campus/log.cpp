#include "campus/log.h"

Q_LOGGING_CATEGORY(lcCampus, "zhixiu.campus", QtInfoMsg)
