// spotbatch's records as CSV: one row per detection, fields quoted as
// RFC 4180 says, rows ended by CRLF.
#ifndef DROVAN_SPOTBATCH_CSV_RECORDS_H
#define DROVAN_SPOTBATCH_CSV_RECORDS_H

#include "records.h"

#include <string>

namespace spotbatch {

// "input,frame,class,score,component,x1,y1,x2,y2" and its line end.
std::string csvHeader();

// ensures: a row per detection of the result, in its order (none when it
//          found nothing): the frame empty for a still image, numbers
//          written as in the JSON records (the shortest form that reads
//          back as the same float).
std::string csvRows(const Result& result);

// ensures: text as it is when it holds no comma, double quote, CR or LF;
//          otherwise in double quotes, each double quote doubled.
std::string csvField(const std::string& text);

}  // namespace spotbatch

#endif
