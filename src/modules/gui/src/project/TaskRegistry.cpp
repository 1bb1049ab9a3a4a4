#include "project/TaskRegistry.h"

#include "CleanTask.h"
#include "CloudExportTask.h"
#include "CloudLODTask.h"
#include "ConstellationTask.h"
#include "FeatureFindTask.h"
#include "LayoutTask.h"
#include "MergerTask.h"
#include "MeshTask.h"
#include "NCTechTask.h"
#include "PanoTask.h"
#include "PointCloudTask.h"
#include "RegistrationTask.h"
#include "VectorizerTask.h"
#include "VolumeTask.h"
#include "WebTask.h"

#include <QMap>

#include <mutex>

namespace {

template <class T> TaskRegistry::Getter getterOf()
{
    return [] { return std::shared_ptr<BaseProcessTask>(T::getInstance()); };
}

std::mutex &typeMutex()
{
    static std::mutex mutex;
    return mutex;
}

// The job kinds of the list and the task singleton that makes each one's
// products.
QMap<int, TaskRegistry::Getter> &typeMap()
{
    static QMap<int, TaskRegistry::Getter> map = {
        {1008, getterOf<LayoutTask>()},       {1024, getterOf<LayoutTask>()},
        {1025, getterOf<LayoutTask>()},       {1026, getterOf<LayoutTask>()},
        {1012, getterOf<VolumeTask>()},       {1013, getterOf<MeshTask>()},
        {1019, getterOf<MergerTask>()},       {1029, getterOf<MergerTask>()},
        {1020, getterOf<WebTask>()},          {1021, getterOf<CloudExportTask>()},
        {1022, getterOf<CloudExportTask>()},  {1028, getterOf<CloudExportTask>()},
        {1030, getterOf<VectorizerTask>()},   {1040, getterOf<VectorizerTask>()},
        {1041, getterOf<VectorizerTask>()},   {1031, getterOf<PanoTask>()},
        {1036, getterOf<FeatureFindTask>()},  {1052, getterOf<CloudLODTask>()},
        {1027, getterOf<RegistrationTask>()}, {1053, getterOf<NCTechTask>()},
    };
    return map;
}

} // namespace

QList<TaskRegistry::Entry> TaskRegistry::all()
{
    // Every task is watched: a running task of any kind (the colourisation's
    // too) reads the project that closing would take away.
    return {
        {"CleanTask", getterOf<CleanTask>()},
        {"LayoutTask", getterOf<LayoutTask>()},
        {"CloudExportTask", getterOf<CloudExportTask>()},
        {"CloudLODTask", getterOf<CloudLODTask>()},
        {"MergerTask", getterOf<MergerTask>()},
        {"WebTask", getterOf<WebTask>()},
        {"MeshTask", getterOf<MeshTask>()},
        {"VolumeTask", getterOf<VolumeTask>()},
        {"VectorizerTask", getterOf<VectorizerTask>()},
        {"PanoTask", getterOf<PanoTask>()},
        {"NCTechTask", getterOf<NCTechTask>()},
        {"FeatureFindTask", getterOf<FeatureFindTask>()},
        {"RegistrationTask", getterOf<RegistrationTask>()},
        {"PointCloudTask", getterOf<PointCloudTask>()},
        {"ConstellationTask", getterOf<ConstellationTask>()},
    };
}

TaskRegistry::Getter TaskRegistry::forType(int elementType)
{
    std::lock_guard<std::mutex> lock(typeMutex());
    return typeMap().value(elementType);
}

void TaskRegistry::setForType(int elementType, Getter getter)
{
    std::lock_guard<std::mutex> lock(typeMutex());
    if (getter)
        typeMap().insert(elementType, std::move(getter));
    else
        typeMap().remove(elementType);
}

QList<std::shared_ptr<BaseProcessTask>> TaskRegistry::jobTasks()
{
    QList<Getter> getters;
    {
        std::lock_guard<std::mutex> lock(typeMutex());
        getters = typeMap().values();
    }
    QList<std::shared_ptr<BaseProcessTask>> tasks;
    for (const Getter &getter : std::as_const(getters))
        if (std::shared_ptr<BaseProcessTask> task = getter())
            if (!tasks.contains(task))
                tasks << task;
    return tasks;
}
