#pragma once
// The block store's public interface in one include: piece stores, the
// credential store, the node server and the cluster client.

#include "platform/stripefold/auth_store.h"
#include "platform/stripefold/block_store.h"
#include "platform/stripefold/client.h"
#include "platform/stripefold/file_block_store.h"
#include "platform/stripefold/memory_block_store.h"
#include "platform/stripefold/server.h"
