#ifndef HTTP_HTTPCONN_H
#define HTTP_HTTPCONN_H
#endif
