SELECT id, id_paciente, id_agenda, fecha, motivo, diagnostico, tratamiento, receta, notas
FROM consultorio_historial
WHERE id_paciente = :id_paciente
ORDER BY fecha DESC, id DESC;
