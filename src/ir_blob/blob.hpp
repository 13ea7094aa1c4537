// The durable IR form: the canonical byte form of a store and its reader.
#pragma once

#include "ir_blob/blob_error.hpp"
#include "ir_blob/blob_reader.hpp"
#include "ir_blob/blob_writer.hpp"
#include "ir_blob/store_blob.hpp"
