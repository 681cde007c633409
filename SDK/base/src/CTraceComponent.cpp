#include "telk_base/CTraceComponent.h"

#include <pthread.h>
#include <string.h>

#include <new>

#include "telk_base/CException.h"

namespace telk_base {

namespace {

tr_category_description_t theDefaultCategories[3] = {
    {0, "Errors", 1, 0},
    {1, "Info", 1, 0},
    {2, "Exceptions", 1, 0},
};

}  // namespace

struct TraceManagerData {
    int count;
    pthread_mutex_t mutex;
    tr_category_description_t* defaultCategories;
    unsigned int defaultCount;
    CTraceComponent* components[CTraceManager::kMaxComponents];
    unsigned short references[CTraceManager::kMaxComponents];
};

namespace {
TraceManagerData theTraceManagerData = {0, PTHREAD_MUTEX_INITIALIZER, theDefaultCategories, 3, {},
                                        {}};

class MutexHold {
  public:
    explicit MutexHold(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexHold() { pthread_mutex_unlock(m_); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

  private:
    pthread_mutex_t* m_;
};
}  // namespace

TraceManagerData* CTraceManager::pItsData = &theTraceManagerData;

CTraceComponent::CTraceComponent(const char* id, tr_category_description_t* categories,
                                 unsigned int count) {
    memset(itsName, 0, sizeof itsName);
    if (id != nullptr) strncpy(itsName, id, sizeof itsName - 1);
    itsTraceDetail = new (std::nothrow) tr_detail_level_t[count ? count : 1]();
    if (itsTraceDetail == nullptr) throw CNoMemory();
    int rc = tr_register_component_1(itsName, itsTraceDetail, categories, count);
    if (rc != TR_OK && rc != TR_NO_SPACE) {
        delete[] itsTraceDetail;
        itsTraceDetail = nullptr;
        throw CTraceLibError(rc);
    }
}

CTraceComponent::~CTraceComponent() {
    tr_unregister_component_1(itsName);
    delete[] itsTraceDetail;
}

CTraceComponent* CTraceManager::addComponentReference(const char* id) {
    // Components keep at most four characters of their identifier.
    char key[5] = {};
    if (id != nullptr) strncpy(key, id, sizeof key - 1);
    for (int i = 0; i < pItsData->count; ++i) {
        if (strcmp(pItsData->components[i]->getName(), key) == 0) {
            ++pItsData->references[i];
            return pItsData->components[i];
        }
    }
    return nullptr;
}

int CTraceManager::delComponentReference(CTraceComponent* component) {
    for (int i = 0; i < pItsData->count; ++i) {
        if (pItsData->components[i] != component) continue;
        int left = --pItsData->references[i];
        if (left == 0) {
            for (int j = i + 1; j < pItsData->count; ++j) {
                pItsData->components[j - 1] = pItsData->components[j];
                pItsData->references[j - 1] = pItsData->references[j];
            }
            --pItsData->count;
            pItsData->components[pItsData->count] = nullptr;
            pItsData->references[pItsData->count] = 0;
        }
        return left;
    }
    return 0;
}

CTraceComponent* CTraceManager::newComponent(const char* id, tr_category_description_t* categories,
                                             unsigned int count) {
    if (categories == nullptr) {
        categories = pItsData->defaultCategories;
        count = pItsData->defaultCount;
    }
    MutexHold hold(&pItsData->mutex);
    if (CTraceComponent* found = addComponentReference(id)) return found;
    if (pItsData->count >= kMaxComponents) throw CNoResources();
    auto* component = new (std::nothrow) CTraceComponent(id, categories, count);
    if (component == nullptr) throw CNoResources();
    pItsData->components[pItsData->count] = component;
    pItsData->references[pItsData->count] = 1;
    ++pItsData->count;
    return component;
}

void CTraceManager::deleteComponent(CTraceComponent* component) {
    MutexHold hold(&pItsData->mutex);
    if (delComponentReference(component) == 0 && component != nullptr) delete component;
}

}  // namespace telk_base
