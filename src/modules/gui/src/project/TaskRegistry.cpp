/*
 * Builds two tables over the processing task singletons: a fixed list made anew on each call, and
 * a shared map from element type to getter that can be changed at run time. Both hold getters
 * instead of task pointers, so a singleton is asked for only when a getter is called. The map is
 * guarded by one mutex, which is held for lookups and changes but not while a getter runs. Several
 * element types can lead to one task, so collecting the map's tasks drops the repeats.
 */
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
#include "elements/ElementTypes.h"

#include <QMap>

#include <mutex>

namespace {

// Wrapping getInstance in a lambda means that building a table fetches no task; the conversion to
// the base pointer gives the getters one common type.
template <class T> TaskRegistry::Getter getterOf()
{
    return [] { return std::shared_ptr<BaseProcessTask>(T::getInstance()); };
}

std::mutex &typeMutex()
{
    // Constructed on first use, so the lock also works for a caller that runs during static
    // initialisation.
    static std::mutex mutex;
    return mutex;
}

// The job kinds of the list and the task singleton that makes each one's
// products.
QMap<int, TaskRegistry::Getter> &typeMap()
{
    // Filled once, on first use. Changes made through setForType stay for the rest of the run,
    // since nothing restores these defaults.
    static QMap<int, TaskRegistry::Getter> map = {
        {ElementType::Section, getterOf<LayoutTask>()},
        {ElementType::CylindricalSection, getterOf<LayoutTask>()},
        {ElementType::PolySection, getterOf<LayoutTask>()},
        {ElementType::CurveSection, getterOf<LayoutTask>()},
        {ElementType::Volume, getterOf<VolumeTask>()},
        {ElementType::Mesh, getterOf<MeshTask>()},
        {ElementType::Merger, getterOf<MergerTask>()},
        {ElementType::PhotoMatch, getterOf<MergerTask>()},
        {ElementType::WebExport, getterOf<WebTask>()},
        {ElementType::Transform, getterOf<CloudExportTask>()},
        {ElementType::Convert, getterOf<CloudExportTask>()},
        {ElementType::CloudExport, getterOf<CloudExportTask>()},
        {ElementType::ContourVectorizer, getterOf<VectorizerTask>()},
        {ElementType::AutoVectorizer, getterOf<VectorizerTask>()},
        {ElementType::VectorizerGroup, getterOf<VectorizerTask>()},
        {ElementType::Scan, getterOf<PanoTask>()},
        {ElementType::FeatureFind, getterOf<FeatureFindTask>()},
        {ElementType::View3D, getterOf<CloudLODTask>()},
        {ElementType::Registration, getterOf<RegistrationTask>()},
        {ElementType::Colorize, getterOf<NCTechTask>()},
    };
    return map;
}

} // namespace

QList<TaskRegistry::Entry> TaskRegistry::everyTask()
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
    // The getter is copied out under the lock and called by the caller later. A type without an
    // entry yields an empty function, which throws when called, so test it first.
    std::lock_guard<std::mutex> lock(typeMutex());
    return typeMap().value(elementType);
}

void TaskRegistry::setForType(int elementType, Getter getter)
{
    std::lock_guard<std::mutex> lock(typeMutex());
    // An empty getter must not be stored: jobTasks would call it and throw.
    if (getter)
        typeMap().insert(elementType, std::move(getter));
    else
        typeMap().remove(elementType);
}

QList<std::shared_ptr<BaseProcessTask>> TaskRegistry::jobTasks()
{
    QList<Getter> getters;
    {
        // The getters run after this lock is released. One that itself calls forType or setForType
        // would otherwise deadlock, as the mutex is not recursive.
        std::lock_guard<std::mutex> lock(typeMutex());
        getters = typeMap().values();
    }
    QList<std::shared_ptr<BaseProcessTask>> tasks;
    // Tasks are compared by pointer: the four section types all give LayoutTask, which is listed
    // once. The order follows the ascending keys of the map, and a null task is left out.
    for (const Getter &getter : std::as_const(getters))
        if (std::shared_ptr<BaseProcessTask> task = getter())
            if (!tasks.contains(task))
                tasks << task;
    return tasks;
}
