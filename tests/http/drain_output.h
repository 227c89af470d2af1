// Takes everything a processor has queued for sending, in small pieces.
#ifndef FERNWHEEL_TESTS_HTTP_DRAIN_OUTPUT_H
#define FERNWHEEL_TESTS_HTTP_DRAIN_OUTPUT_H

#include <string>

#include "http/http_data_processor.h"

inline std::string drain_output(lumo_http_data_processor_oline &processor)
{
    std::string out;
    char piece[7];
    int32_t n;
    while ((n = processor.get_tx_data(piece, sizeof piece)) > 0)
        out.append(piece, static_cast<size_t>(n));
    return out;
}

#endif
