#include "serial/CspClient.h"

unsigned int CspClient::MSG_TIME_OUT = 6000;
unsigned int CspClient::POLL_TIME_OUT = 6000;
unsigned int CspClient::CONN_TIME_OUT = 18000;
std::string CspClient::TOLM_MTMS = "uninittialized";
